// Path separator and list delimiter of this platform, for the path service.
(function () {
  'use strict';
  const internals = window.__NIMBEL_INTERNALS__;
  if (!internals || internals.plugins.path) return;
  internals.plugins.path = Object.freeze({ sep: '/', delimiter: ':' });
})();
