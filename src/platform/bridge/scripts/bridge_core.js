// The page side of the shell bridge: the request function, the callback
// registry and the labels of this window and web view.
(function () {
  'use strict';
  if (window.__NIMBEL_INTERNALS__) return;

  const key = __NIMBEL_KEY__;
  const requestUrl = __NIMBEL_REQUEST_URL__;
  const handlerName = __NIMBEL_HANDLER__;
  const windowLabel = __NIMBEL_WINDOW_LABEL__;
  const webviewLabel = __NIMBEL_WEBVIEW_LABEL__;

  // Everything used after this script has run is taken now, before any page
  // script can replace it; methods are called through bound copies, never
  // looked up on an object or prototype the page can change later.
  const uncurry = Function.prototype.bind.call(Function.prototype.bind, Function.prototype.call);
  const stringify = JSON.stringify;
  const freeze = Object.freeze;
  const toText = String;
  const ErrorType = Error;
  const reject = Promise.reject.bind(Promise);
  const promiseThen = uncurry(Promise.prototype.then);
  const mapGet = uncurry(Map.prototype.get);
  const mapSet = uncurry(Map.prototype.set);
  const mapDelete = uncurry(Map.prototype.delete);
  const parse = JSON.parse;
  const createObject = Object.create;
  const hasOwn = uncurry(Object.prototype.hasOwnProperty);
  const fetchResource = typeof window.fetch === 'function' ? uncurry(window.fetch) : undefined;
  const responseText = typeof Response === 'function' ? uncurry(Response.prototype.text) : undefined;
  const startsWith = uncurry(String.prototype.startsWith);
  const later = uncurry(setTimeout);
  const PromiseType = Promise;

  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers ? handlers[handlerName] : undefined;
  const postMessage = channel ? uncurry(channel.postMessage) : undefined;

  function postToChannel(message) {
    return postMessage ? postMessage(channel, message) : reject('the shell bridge is not available');
  }

  // Set once the page's content security policy has refused a request to the
  // request scheme; from then on requests take the script message channel.
  // The browser reports the refusal before the refused request fails.
  let schemeRefused = !fetchResource || !responseText;
  const schemePrefix = requestUrl.slice(0, requestUrl.indexOf(':') + 1);
  const violationEvent = window.SecurityPolicyViolationEvent;
  const blockedDescriptor = violationEvent
    ? Object.getOwnPropertyDescriptor(violationEvent.prototype, 'blockedURI')
    : undefined;
  const blockedAddress = blockedDescriptor && blockedDescriptor.get ? uncurry(blockedDescriptor.get) : undefined;
  if (blockedAddress) {
    window.addEventListener('securitypolicyviolation', function (event) {
      // isTrusted is the event's own and cannot be replaced: only the
      // browser's reports count.
      if (event.isTrusted && startsWith(toText(blockedAddress(event)), schemePrefix)) schemeRefused = true;
    }, true);
  }

  // The shell's answer, {"error": text} or {"value": result}; an empty one
  // (no content) means the shell dropped the message, which then never
  // settles.
  function readAnswer(response) {
    return promiseThen(responseText(response), function (text) {
      if (text === '') return new PromiseType(function () {});
      const answer = parse(text);
      if (hasOwn(answer, 'error')) throw answer.error;
      return answer.value;
    });
  }

  // A request goes to the shell's request scheme, or through the script
  // message channel where the page's policy keeps it from the scheme. A
  // request that failed otherwise (the page was left meanwhile) stays failed.
  function send(message) {
    if (schemeRefused) return postToChannel(message);
    // No prototype: nothing of the page's is asked while the request is read.
    const init = createObject(null);
    init.method = 'POST';
    init.body = message;
    init.cache = 'no-store';
    return promiseThen(fetchResource(window, requestUrl, init), readAnswer, function (error) {
      // One turn later, so that a report queued with the failure has come.
      return promiseThen(new PromiseType(function (resolve) { later(window, resolve, 0); }), function () {
        if (schemeRefused) return postToChannel(message);
        throw toText(error);
      });
    });
  }

  // The key goes into the message text as text: it is never a property of an
  // object that the page's JSON.stringify, toJSON or accessors could see.
  const messageHead = '{"key":' + stringify(key) + ',"cmd":';

  const callbacks = new Map();
  let nextCallbackId = (crypto.getRandomValues(new Uint32Array(1))[0] >>> 1) || 1;

  function transformCallback(callback, once) {
    const id = nextCallbackId++;
    mapSet(callbacks, id, function (data) {
      if (once) mapDelete(callbacks, id);
      if (typeof callback === 'function') return callback(data);
    });
    return id;
  }

  function unregisterCallback(id) {
    mapDelete(callbacks, id);
  }

  function runCallback(id, data) {
    const callback = mapGet(callbacks, id);
    if (callback) callback(data);
  }

  function invoke(cmd, payload, options) {
    let message;
    try {
      // Only the page's own values pass through stringify, each on its own.
      const payloadText = stringify(payload === undefined ? {} : payload);
      const optionsText = stringify(options === undefined ? null : options);
      message = messageHead + stringify(toText(cmd)) +
        ',"payload":' + (payloadText === undefined ? 'null' : payloadText) +
        ',"options":' + (optionsText === undefined ? 'null' : optionsText) + '}';
    } catch (e) {
      return reject(toText(e));
    }
    return promiseThen(send(message), undefined, function (error) {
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
