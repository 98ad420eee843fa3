// The page's Notification, carried by the shell's notification service.
(function () {
  'use strict';
  const internals = window.__NIMBEL_INTERNALS__;
  if (!internals || internals.plugins.notification) return;

  // Taken now, before any page script can replace them.
  const invoke = internals.invoke;
  const assign = Object.assign;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const toText = String;
  const TypeErrorType = TypeError;
  const ErrorType = Error;
  const promiseThen = Function.prototype.call.bind(Promise.prototype.then);  // bound now, not looked up later
  const ignore = function () {};

  let permissionState = 'default';

  function storeAnswer(answer) {
    permissionState = answer === 'prompt' || answer === 'prompt-with-rationale' ? 'default' : answer;
  }

  function ShellNotification(title, options) {
    if (!new.target) throw new TypeErrorType("Failed to construct 'Notification': Please use the 'new' operator.");
    const copy = assign({}, options === undefined || options === null ? {} : options);
    defineProperty(copy, 'title', { value: toText(title), enumerable: true, writable: true, configurable: true });
    const frozen = freeze(copy);
    defineProperty(this, 'title', { value: frozen.title, enumerable: true });
    defineProperty(this, 'body', { value: frozen.body === undefined ? '' : toText(frozen.body), enumerable: true });
    try {
      promiseThen(invoke('plugin:notification|notify', { options: frozen }), undefined, ignore);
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
    set: function () { throw new ErrorType('Readonly property'); },
  });

  Object.defineProperty(ShellNotification, 'requestPermission', {
    enumerable: true,
    configurable: false,
    writable: false,
    value: function () {
      return promiseThen(invoke('plugin:notification|request_permission'), function (answer) {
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

  promiseThen(invoke('plugin:notification|is_permission_granted'), function (granted) {
    if (granted === true) permissionState = 'granted';
    else if (granted === false) permissionState = 'denied';
    else if (granted === null || granted === undefined) permissionState = 'default';
  }, ignore);
})();
