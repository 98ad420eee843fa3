// Links that ask for a new window go to the URL opener instead.
(function () {
  'use strict';
  const internals = window.__NIMBEL_INTERNALS__;
  if (!internals || internals.plugins.opener) return;
  internals.plugins.opener = true;

  // Taken now, before any page script can replace them.
  const uncurry = Function.prototype.bind.call(Function.prototype.bind, Function.prototype.call);
  const setHas = uncurry(Set.prototype.has);
  const composedPath = uncurry(Event.prototype.composedPath);
  const preventDefault = uncurry(Event.prototype.preventDefault);
  const promiseThen = uncurry(Promise.prototype.then);
  const URLType = URL;
  const AnchorType = HTMLAnchorElement;
  const AreaType = HTMLAreaElement;
  const invoke = internals.invoke;
  const ignore = function () {};

  const schemes = new Set(['http:', 'https:', 'mailto:', 'tel:']);

  function enclosingLink(event) {
    for (const node of composedPath(event)) {
      if (node instanceof AnchorType || node instanceof AreaType) return node;
    }
    return null;
  }

  document.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = enclosingLink(event);
    if (!link || !link.href) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let protocol;
    try {
      protocol = new URLType(link.href).protocol;
    } catch (e) {
      return;
    }
    if (!setHas(schemes, protocol)) return;
    preventDefault(event);
    promiseThen(invoke('plugin:opener|open_url', { url: link.href }), undefined, ignore);
  });
})();
