// Window moving from elements marked as drag regions. The marker's value
// chooses the element alone (empty, "true" or "self"), its whole subtree
// ("deep") or nothing ("false").
(function () {
  'use strict';
  const internals = window.__NIMBEL_INTERNALS__;
  if (!internals) return;

  const marker = 'data-nimbel-drag-region';
  const clickable = new Set(['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL', 'OPTION', 'SUMMARY']);

  function isClickable(element) {
    if (clickable.has(element.tagName)) return true;
    const role = element.getAttribute('role');
    if (role === 'button' || role === 'link' || role === 'checkbox' || role === 'menuitem') return true;
    return element.isContentEditable === true;
  }

  function startsDrag(path, target) {
    for (const node of path) {
      if (!(node instanceof Element)) continue;
      if (node.hasAttribute(marker)) {
        const value = node.getAttribute(marker);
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
    const path = event.composedPath();
    if (!startsDrag(path, path[0])) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    const command = event.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    internals.invoke(command, { label: internals.metadata.currentWindow.label }).catch(function () {});
  });
})();
