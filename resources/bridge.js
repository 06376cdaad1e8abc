// The page's side of the bridge to the desktop application. It runs before
// the page's own scripts, in the top frame only.
//
// Commands: window.webkit.messageHandlers.veltraneMac.postMessage({cmd, ...})
// (or window.__veltraneMac.post) answers with a promise. In the top frame the
// call goes through the application's relay, which alone can vouch for the
// frame and its origin; anywhere else it reaches a handler that refuses.
// Messages from the application arrive through window.__veltraneMac.deliver
// and are dispatched as "veltrane:message" events whose detail is the message.
(function () {
  "use strict";
  if (window.__veltraneMac) return;
  var config = __VELTRANE_MAC_CONFIG__;
  var POST = "veltrane-bridge:post";
  var REPLY = "veltrane-bridge:reply";
  var pending = new Map();
  var nextId = 1;

  window.addEventListener(REPLY, function (event) {
    var answer;
    try {
      answer = JSON.parse(String(event.detail));
    } catch (e) {
      return;
    }
    var waiting = answer && pending.get(answer.id);
    if (!waiting) return;
    pending.delete(answer.id);
    if (answer.error != null) waiting.reject(new Error(String(answer.error)));
    else waiting.resolve(answer.result === undefined ? null : answer.result);
  });

  // Every post gets exactly one answer. A body that has no JSON text (a
  // function, a Symbol, undefined, a cyclic object) is sent as null, which
  // the application refuses like any other body that is not a command.
  function post(body) {
    return new Promise(function (resolve, reject) {
      var text;
      try {
        text = JSON.stringify(body);
      } catch (e) {}
      if (typeof text !== "string") text = "null";
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      window.dispatchEvent(new CustomEvent(POST, { detail: JSON.stringify({ id: id, body: text }) }));
    });
  }

  function deliver(message) {
    window.dispatchEvent(new CustomEvent("veltrane:message", { detail: message }));
  }

  // A page that closes its window itself (after asking the person, say)
  // cancels the "veltrane:request-close" event.
  function requestClose() {
    var event = new CustomEvent("veltrane:request-close", { cancelable: true });
    return !window.dispatchEvent(event);
  }

  // The page looks the handler up afresh for each post. The engine keeps no
  // hold of the object it hands out: once nothing refers to it, a collection
  // drops it and the next lookup makes a new one without this script's
  // postMessage, whose posts would reach only the refusing handler. While a
  // script holds the object, every lookup gives that same object, so the
  // bridge object (which the window holds for the document's life) keeps it.
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.veltraneMac;
  //
  // The page may wrap or replace `deliver` and `requestClose` (they are how
  // it hears from the application); `post` and the held handler stay fixed.
  var bridge = { deliver: deliver, requestClose: requestClose };
  Object.defineProperty(bridge, "post", { value: post, enumerable: true, writable: false, configurable: false });
  if (handler) {
    try {
      Object.defineProperty(handler, "postMessage", { value: post, writable: false, configurable: false });
      Object.defineProperty(bridge, "handler", { value: handler, enumerable: false });
    } catch (e) {}
  }

  Object.defineProperty(window, "__veltraneMac", {
    value: bridge,
    writable: false,
    configurable: false,
  });

  if (config.css && location.origin === config.origin) {
    var addStyle = function () {
      var style = document.createElement("style");
      style.id = "veltrane-app-style";
      style.textContent = config.css;
      (document.head || document.documentElement).appendChild(style);
    };
    if (document.documentElement) addStyle();
    else document.addEventListener("DOMContentLoaded", addStyle, { once: true });
  }
})();
