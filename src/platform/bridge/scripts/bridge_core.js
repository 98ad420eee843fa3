// The page side of the shell bridge: the request function, the callback
// registry and the labels of this window and web view.
(function () {
  'use strict';
  if (window.__NIMBEL_INTERNALS__) return;

  const key = __NIMBEL_KEY__;
  const handlerName = __NIMBEL_HANDLER__;
  const windowLabel = __NIMBEL_WINDOW_LABEL__;
  const webviewLabel = __NIMBEL_WEBVIEW_LABEL__;

  // Taken now, before any page script can replace them.
  const stringify = JSON.stringify;
  const freeze = Object.freeze;
  const ErrorType = Error;

  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers ? handlers[handlerName] : undefined;
  const post = channel ? channel.postMessage.bind(channel) : undefined;

  const callbacks = new Map();
  let nextCallbackId = (crypto.getRandomValues(new Uint32Array(1))[0] >>> 1) || 1;

  function transformCallback(callback, once) {
    const id = nextCallbackId++;
    callbacks.set(id, function (data) {
      if (once) callbacks.delete(id);
      if (typeof callback === 'function') return callback(data);
    });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function runCallback(id, data) {
    const callback = callbacks.get(id);
    if (callback) callback(data);
  }

  function invoke(cmd, payload, options) {
    if (!post) return Promise.reject('the shell bridge is not available');
    let message;
    try {
      message = stringify({
        key: key,
        cmd: String(cmd),
        payload: payload === undefined ? {} : payload,
        options: options === undefined ? null : options,
      });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(message).catch(function (error) {
      throw error instanceof ErrorType ? error.message : error;
    });
  }

  const metadata = freeze({
    currentWindow: freeze({ label: windowLabel }),
    currentWebview: freeze({ windowLabel: windowLabel, label: webviewLabel }),
  });

  Object.defineProperty(window, '__NIMBEL_INTERNALS__', {
    value: freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      runCallback: runCallback,
      metadata: metadata,
      plugins: {},
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });

  Object.defineProperty(window, 'isNimbel', {
    value: true,
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
