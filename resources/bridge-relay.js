// The bridge's relay, in an isolated script world of the top frame only.
// Page scripts cannot reach this world or its handler; they ask for a post
// with a DOM event, and the relay adds what it knows for certain: whether
// its frame is the top frame and that frame's origin at the moment of the
// post. The application accepts commands only on that word.
(function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var relay = handlers && handlers.veltraneMacRelay;
  if (!relay) return;
  var send = relay.postMessage.bind(relay);

  function answer(id, result, error) {
    var detail = JSON.stringify({ id: id, result: result === undefined ? null : result, error: error });
    window.dispatchEvent(new CustomEvent("veltrane-bridge:reply", { detail: detail }));
  }

  window.addEventListener("veltrane-bridge:post", function (event) {
    var request;
    try {
      request = JSON.parse(String(event.detail));
    } catch (e) {
      return;
    }
    // Without an id there is no one to answer; with one, every request is
    // sent on, and a body that is not JSON text goes as null to be refused.
    if (!request || typeof request.id !== "number") return;
    var body = null;
    try {
      body = JSON.parse(String(request.body));
    } catch (e) {}
    var envelope = { mainFrame: window === window.top, origin: String(location.origin), body: body };
    send(envelope).then(
      function (result) { answer(request.id, result, null); },
      function (error) { answer(request.id, null, typeof error === "string" ? error : String((error && error.message) || error)); }
    );
  });
})();
