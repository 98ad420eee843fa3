// Removal of event listeners registered through the event service.
(function () {
  'use strict';
  const internals = window.__NIMBEL_INTERNALS__;
  if (!internals || internals.plugins.event) return;
  internals.plugins.event = Object.freeze({
    unregisterListener: function (event, eventId) {
      internals.unregisterCallback(eventId);
    },
  });
})();
