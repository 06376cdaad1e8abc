/*
 * Sends HTTP requests from inside the main window's page. request checks the path and body, polls
 * until the main page is ready, then run calls the fetch script as an async function in the client
 * world and waits for its object, with a timer that rejects it if the page never answers. request
 * then checks that object's shape and turns a 401 into notSignedIn; every other status goes back
 * to the caller.
 */
#include "site/site_session.h"

#include <cmath>
#include <memory>

#include "platform/script_result.h"
#include "runtime/awaitables.h"
#include "runtime/main_loop.h"
#include "runtime/timer.h"
#include "site/main_window_controller.h"
#include "site/site_configuration.h"
#include "site/site_services.h"

namespace veltrane {
namespace {

using nlohmann::json;

// Wraps a failure in the form that Resolver::reject takes.
std::exception_ptr failure(SiteFailure f) { return std::make_exception_ptr(SiteRequestError(f)); }

// Upper-cased so that "get" or "head" match the script's checks for "GET" and "HEAD".
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

platform::WebView* SiteSession::mainWebView() const {
  auto* main = site_.mainWindow();
  return main ? &main->webView() : nullptr;
}

bool SiteSession::mainPageReady() const {
  auto* main = site_.mainWindow();
  return main && main->pageReady();
}

bool SiteSession::isSamePagePath(const std::string& path) {
  // "/api/items" passes; "//other.host/x", "api/items" and "" are refused.
  if (!path.starts_with("/") || path.starts_with("//")) return false;
  // Compared as unsigned bytes, so UTF-8 bytes at or above 0x80 pass.
  for (unsigned char c : path)
    if (c == '\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}

const std::string& SiteSession::fetchScript() {
  // method, path, body and chosenWorkspace are the call's arguments. A 403 whose body mentions
  // CSRF triggers one fetch of a fresh token and exactly one retry; the result is an object with a
  // status and a body text.
  static const std::string script = R"JS(
const readCookie = (name) => {
  for (const piece of String(document.cookie || "").split(";")) {
    const item = piece.trim();
    if (!item.startsWith(name + "=")) continue;
    const value = item.slice(name.length + 1);
    try { return decodeURIComponent(value); } catch (e) { return value; }
  }
  return "";
};
// The page's own choice of workspace, from the first place that has one.
// Storage a page may not use throws (a sandboxed frame, storage switched
// off): that place has nothing to say, and the next one is asked.
const pageWorkspace = () => {
  try {
    const tab = window.sessionStorage.getItem("veltrane:tab-workspace-id");
    if (tab !== null) return tab.trim();
  } catch (e) {}
  try {
    const stored = (window.localStorage.getItem("veltrane_workspace_id") || "").trim();
    if (stored) return stored;
  } catch (e) {}
  return readCookie("veltrane_workspace_id").trim();
};
const sendOnce = async () => {
  const headers = {};
  if (body !== "") headers["Content-Type"] = "application/json";
  if (method !== "GET" && method !== "HEAD") {
    const token = readCookie("csrf_token");
    if (token) headers["X-CSRF-Token"] = token;
  }
  const workspace = chosenWorkspace !== "" ? chosenWorkspace : pageWorkspace();
  if (workspace) headers["X-Veltrane-Workspace-Id"] = workspace;
  const init = { method: method, credentials: "include", headers: headers };
  if (body !== "") init.body = body;
  // A body and the CSRF token are for the site only: a redirect, which
  // could take them to another origin, is not followed.
  if (body !== "" || headers["X-CSRF-Token"]) init.redirect = "manual";
  const response = await fetch(path, init);
  if (response.type === "opaqueredirect") throw new Error("redirected");
  return { status: response.status, body: await response.text() };
};
let result = await sendOnce();
if (result.status === 403 && result.body.includes("CSRF")) {
  await fetch("/api/auth/csrf", { credentials: "include" });
  result = await sendOnce();
}
return result;
)JS";
  return script;
}

Task<SiteReply> SiteSession::request(std::string method, std::string path, std::optional<json> body,
                                     std::optional<std::string> workspaceId) {
  // A bad path fails before any waiting or page work.
  if (!isSamePagePath(path)) throw SiteRequestError(SiteFailure::badResponse);
  std::string bodyText;
  if (body) {
    try {
      // dump throws on strings that are not valid UTF-8, and that is reported as badResponse.
      bodyText = body->dump();
    } catch (const json::exception&) {
      throw SiteRequestError(SiteFailure::badResponse);
    }
  }
  // Readiness is checked before each sleep, so a ready page starts at once; with the default
  // timing, 120 waits of 250 ms give up as notReady after about 30 s.
  for (int wait = 0; !mainPageReady(); ++wait) {
    if (wait == timing_.readyWaits) throw SiteRequestError(SiteFailure::notReady);
    co_await sleepFor(timing_.readyInterval);
  }
  // An empty workspace id lets the script fall back to the page's own stored choice.
  json result = co_await run(upper(std::move(method)), std::move(path), std::move(bodyText), workspaceId.value_or(""));
  auto status = result.find("status");
  auto text = result.find("body");
  // The page's object must carry a numeric status and a text body.
  if (status == result.end() || !status->is_number() || text == result.end() || !text->is_string())
    throw SiteRequestError(SiteFailure::badResponse);
  double code = status->get<double>();
  // The status is read as a double: 200.0 becomes 200; NaN, negative values or values above 999
  // are refused.
  if (!std::isfinite(code) || code < 0 || code > 999) throw SiteRequestError(SiteFailure::badResponse);
  // Only 401 is turned into an error; 403, 404 or 500 reach the caller as replies.
  if (static_cast<int>(code) == 401) throw SiteRequestError(SiteFailure::notSignedIn);
  co_return SiteReply{static_cast<int>(code), text->get<std::string>()};
}

Task<json> SiteSession::run(std::string method, std::string path, std::string body, std::string workspaceId) {
  VELTRANE_ASSERT_MAIN_THREAD();
  platform::WebView* view = mainWebView();
  // With no main window there is no page to fetch from.
  if (!view) throw SiteRequestError(SiteFailure::badResponse);
  json arguments = {{"method", method}, {"path", path}, {"body", body}, {"chosenWorkspace", workspaceId}};
  // Shared by the timeout and the answer callback; an answer stops it.
  auto timer = std::make_shared<Timer>();
  auto timeout = timing_.answerTimeout;
  // The lambda holds copies of the view pointer, arguments and timer, so nothing depends on this
  // coroutine frame while the page works.
  auto fetching = awaitCallback<json>([view, arguments, timer, timeout](Resolver<json> resolver) {
    timer->start(timeout, false, [resolver] { resolver.reject(failure(SiteFailure::badResponse)); });
    view->callAsyncFunction(fetchScript(), arguments, kClientWorld, [resolver, timer](platform::ScriptResult result) {
      timer->stop();
      // A script error or a value that is not an object rejects as badResponse.
      if (result.ok && result.value.is_object())
        resolver.resolve(std::move(result.value));
      else
        resolver.reject(failure(SiteFailure::badResponse));
    });
  });
  co_return co_await fetching;
}

void SiteSession::runPageScript(const std::string& script, const std::optional<std::string>& deviceId) {
  platform::WebView* view = mainWebView();
  if (!view) return;
  // The result is ignored; without a main window nothing runs.
  view->callAsyncFunction(script, {{"deviceId", deviceId.value_or("")}}, kClientWorld, [](platform::ScriptResult) {});
}

}  // namespace veltrane
