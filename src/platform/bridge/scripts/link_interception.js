// Links that ask for a new window go to the URL opener instead.
(function () {
  'use strict';
  const internals = window.__NIMBEL_INTERNALS__;
  if (!internals || internals.plugins.opener) return;
  internals.plugins.opener = true;

  const schemes = new Set(['http:', 'https:', 'mailto:', 'tel:']);

  function enclosingLink(event) {
    for (const node of event.composedPath()) {
      if (node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement) return node;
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
      protocol = new URL(link.href).protocol;
    } catch (e) {
      return;
    }
    if (!schemes.has(protocol)) return;
    event.preventDefault();
    internals.invoke('plugin:opener|open_url', { url: link.href }).catch(function () {});
  });
})();
