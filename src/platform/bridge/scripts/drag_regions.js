// Window moving from elements marked as drag regions. The marker's value
// chooses the element alone (empty, "true" or "self"), its whole subtree
// ("deep") or nothing ("false").
(function () {
  'use strict';
  const internals = window.__NIMBEL_INTERNALS__;
  if (!internals) return;

  // Taken now, before any page script can replace them.
  const uncurry = Function.prototype.bind.call(Function.prototype.bind, Function.prototype.call);
  const setHas = uncurry(Set.prototype.has);
  const getAttribute = uncurry(Element.prototype.getAttribute);
  const hasAttribute = uncurry(Element.prototype.hasAttribute);
  const composedPath = uncurry(Event.prototype.composedPath);
  const preventDefault = uncurry(Event.prototype.preventDefault);
  const stopImmediatePropagation = uncurry(Event.prototype.stopImmediatePropagation);
  const promiseThen = uncurry(Promise.prototype.then);
  const ElementType = Element;
  const invoke = internals.invoke;
  const windowLabel = internals.metadata.currentWindow.label;
  const ignore = function () {};

  const marker = 'data-nimbel-drag-region';
  const clickable = new Set(['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL', 'OPTION', 'SUMMARY']);

  function isClickable(element) {
    if (setHas(clickable, element.tagName)) return true;
    const role = getAttribute(element, 'role');
    if (role === 'button' || role === 'link' || role === 'checkbox' || role === 'menuitem') return true;
    return element.isContentEditable === true;
  }

  function startsDrag(path, target) {
    for (const node of path) {
      if (!(node instanceof ElementType)) continue;
      if (hasAttribute(node, marker)) {
        const value = getAttribute(node, marker);
        if (value === 'false') return false;
        if (value === 'deep') return true;
        return node === target;
      }
      if (isClickable(node)) return false;
    }
    return false;
  }

  document.addEventListener('mousedown', function (event) {
    if (event.button !== 0 || (event.detail !== 1 && event.detail !== 2)) return;
    const path = composedPath(event);
    if (!startsDrag(path, path[0])) return;
    preventDefault(event);
    stopImmediatePropagation(event);
    const command = event.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    promiseThen(invoke(command, { label: windowLabel }), undefined, ignore);
  });
})();
