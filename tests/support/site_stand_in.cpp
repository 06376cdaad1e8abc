#include "support/site_stand_in.h"

namespace veltrane::testing {
namespace {

// Posting to the bridge the way the site does, with the outcome as data.
constexpr const char* kPostHelper = R"JS(
async function __postOutcome(post) {
  try { return { result: await post() }; }
  catch (e) { return { error: String((e && e.message) || e) }; }
}
)JS";

std::string page() {
  return std::string(R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Veltrane stand-in</title></head>
<body><p>Veltrane stand-in</p>
<script>)HTML") + kPostHelper + R"HTML(
// Nothing holds this object: once it is gone, the engine has collected
// what the page made at load and let go.
window.__loadMarker = new WeakRef({});
window.__received = [];
window.addEventListener("veltrane:message", (e) => window.__received.push(e.detail));
window.__frameResults = [];
window.addEventListener("message", (e) => { if (e.data && e.data.frameResult) window.__frameResults.push(e.data.frameResult); });
window.__post = (body) => __postOutcome(() => window.webkit.messageHandlers.veltraneMac.postMessage(body));
window.__addFrame = (src) => { const f = document.createElement("iframe"); f.src = src; document.body.appendChild(f); };
</script></body></html>)HTML";
}

std::string framePage() {
  return std::string(R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>)HTML") + kPostHelper + R"HTML(
(async () => {
  const body = { cmd: "openLink", url: "https://example.invalid/from-frame" };
  const own = await __postOutcome(() => window.webkit.messageHandlers.veltraneMac.postMessage(body));
  let parentOutcome;
  try {
    parentOutcome = await __postOutcome(() => parent.__veltraneMac.post(body));
  } catch (e) {
    parentOutcome = { blocked: String(e && e.name) };
  }
  if (!parentOutcome) parentOutcome = { blocked: "none" };
  let dispatched;
  try {
    parent.dispatchEvent(new CustomEvent("veltrane-bridge:post", { detail: JSON.stringify({ id: 777001, body: JSON.stringify(body) }) }));
    dispatched = true;
  } catch (e) {
    dispatched = String(e && e.name);
  }
  parent.postMessage({ frameResult: { origin: location.origin, bridge: typeof window.__veltraneMac, own: own, parent: parentOutcome, dispatched: dispatched } }, "*");
})();
</script></body></html>)HTML";
}

TestResponse sitePage() {
  TestResponse response = TestResponse::text(200, page(), "text/html; charset=utf-8");
  response.headers.emplace_back("Set-Cookie", std::string("csrf_token=") + kStandInCSRF + "; Path=/");
  response.headers.emplace_back("Set-Cookie", "veltrane_workspace_id=ws-cookie; Path=/");
  return response;
}

}  // namespace

void serveSitePages(TestServer& server) {
  server.on("*", "/api/*", [](const TestRequest& request) {
    return TestResponse::json(200, "{\"method\":\"" + request.method + "\",\"path\":\"" + request.path + "\"}");
  });
  server.on("GET", "/api/auth/csrf", [](const TestRequest&) {
    TestResponse response = TestResponse::json(200, "{}");
    response.headers.emplace_back("Set-Cookie", std::string("csrf_token=") + kStandInFreshCSRF + "; Path=/");
    return response;
  });
  server.on("GET", "/frame", [](const TestRequest&) { return TestResponse::text(200, framePage(), "text/html"); });
  server.on("GET", "/", [](const TestRequest&) { return sitePage(); });
  server.on("GET", "/app/*", [](const TestRequest&) { return sitePage(); });
}

}  // namespace veltrane::testing
