// Keeps the domain list's page current without a reload: polls this
// server's /api/domains and, when the state stamp there is not the page's,
// fetches the page again and puts its summary and domain table in place of
// the old ones. The forms (and whatever is being typed in them) stay as they
// are. Every request goes to the page's own origin.
(function () {
  'use strict';

  var main = document.querySelector('main[data-state]');
  if (!main || !window.fetch || !window.DOMParser) {
    return;
  }
  var SECTIONS = ['summary', 'domains'];
  var BUSY_MS = 1000;   // while a check runs or a domain has no result yet
  var IDLE_MS = 5000;
  var stamp = main.getAttribute('data-state');
  var timer = null;

  function schedule(ms) {
    clearTimeout(timer);
    timer = setTimeout(poll, ms);
  }

  function busy(state) {
    return state.checking || state.domains.some(function (d) { return d.result === null; });
  }

  // The n-th focusable element of a section, so that focus stays where it
  // was when the section is replaced.
  function focusables(section) {
    return Array.prototype.slice.call(section.querySelectorAll('button, a[href], input, select, textarea'));
  }

  function replaceSections(page) {
    SECTIONS.forEach(function (id) {
      var old = document.getElementById(id);
      var fresh = page.getElementById(id);
      if (!old || !fresh) {
        return;
      }
      var focused = old.contains(document.activeElement) ? focusables(old).indexOf(document.activeElement) : -1;
      fresh = document.importNode(fresh, true);
      old.replaceWith(fresh);
      if (focused >= 0) {
        var again = focusables(fresh)[focused];
        if (again) {
          again.focus();
        }
      }
    });
  }

  function refresh() {
    return fetch('/', { cache: 'no-store', credentials: 'same-origin' })
      .then(function (response) {
        return response.ok ? response.text() : null;
      })
      .then(function (html) {
        if (html === null) {
          return;
        }
        var page = new DOMParser().parseFromString(html, 'text/html');
        var fresh = page.querySelector('main[data-state]');
        if (!fresh) {
          return;
        }
        replaceSections(page);
        stamp = fresh.getAttribute('data-state');
      });
  }

  function poll() {
    if (document.hidden) {
      schedule(IDLE_MS);
      return;
    }
    fetch('/api/domains', { cache: 'no-store', credentials: 'same-origin' })
      .then(function (response) {
        return response.ok ? response.json() : null;
      })
      .then(function (state) {
        if (state === null) {
          schedule(IDLE_MS);
          return null;
        }
        var next = busy(state) ? BUSY_MS : IDLE_MS;
        var done = state.stamp !== stamp ? refresh() : Promise.resolve();
        return done.then(function () { schedule(next); });
      })
      .catch(function () {
        // The server is restarting or gone: try again later.
        schedule(IDLE_MS);
      });
  }

  document.addEventListener('visibilitychange', function () {
    if (!document.hidden) {
      schedule(0);
    }
  });
  schedule(BUSY_MS);
})();
