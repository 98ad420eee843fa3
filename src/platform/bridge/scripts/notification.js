// The page's Notification, carried by the shell's notification service.
(function () {
  'use strict';
  const internals = window.__NIMBEL_INTERNALS__;
  if (!internals || internals.plugins.notification) return;

  let permissionState = 'default';

  function storeAnswer(answer) {
    permissionState = answer === 'prompt' || answer === 'prompt-with-rationale' ? 'default' : answer;
  }

  function ShellNotification(title, options) {
    if (!new.target) throw new TypeError("Failed to construct 'Notification': Please use the 'new' operator.");
    const copy = Object.assign({}, options === undefined || options === null ? {} : options);
    copy.title = String(title);
    const frozen = Object.freeze(copy);
    Object.defineProperty(this, 'title', { value: frozen.title, enumerable: true });
    Object.defineProperty(this, 'body', { value: frozen.body === undefined ? '' : String(frozen.body), enumerable: true });
    try {
      internals.invoke('plugin:notification|notify', { options: frozen }).catch(function () {});
    } catch (e) {
      // Construction never reports a failure to the page.
    }
  }
  ShellNotification.prototype.close = function () {};
  ShellNotification.prototype.addEventListener = function () {};
  ShellNotification.prototype.removeEventListener = function () {};

  Object.defineProperty(ShellNotification, 'permission', {
    enumerable: true,
    configurable: false,
    get: function () { return permissionState; },
    set: function () { throw new Error('Readonly property'); },
  });

  Object.defineProperty(ShellNotification, 'requestPermission', {
    enumerable: true,
    configurable: false,
    writable: false,
    value: function () {
      return internals.invoke('plugin:notification|request_permission').then(function (answer) {
        storeAnswer(answer);
        return answer;
      });
    },
  });

  Object.defineProperty(window, 'Notification', {
    value: ShellNotification,
    writable: true,
    configurable: true,
    enumerable: false,
  });

  internals.plugins.notification = true;

  internals.invoke('plugin:notification|is_permission_granted').then(function (granted) {
    if (granted === true) permissionState = 'granted';
    else if (granted === false) permissionState = 'denied';
    else if (granted === null || granted === undefined) permissionState = 'default';
  }).catch(function () {});
})();
