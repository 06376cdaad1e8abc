// Listening for one agent kind: the inbox event stream and the pair of
// tasks per kind, and the engine's turn-end handler.

#include <algorithm>

#include "agents/report/agent_trace_uploader.h"
#include "agents/wake/agents_model.h"
#include "base/app_helpers.h"
#include "runtime/awaitables.h"
#include "runtime/http_client.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"
#include "runtime/timer.h"

namespace veltrane {

namespace {

std::string streamURL(const Url& site) {
  std::string base = site.text;
  if (base.empty() || base.back() != '/') base += '/';
  return base + "api/inbox/stream";
}

std::string trimmed(std::string text) {
  const char* blanks = " \t\v\f";
  text.erase(0, text.find_first_not_of(blanks));
  auto end = text.find_last_not_of(blanks);
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

}  // namespace

Task<void> AgentsModel::listen(AgentKind kind) {
  VELTRANE_ASSERT_MAIN_THREAD();
  stopListening(kind);
  auto token = co_await readStoredToken(kind, VeltraneMCP::TokenItem::listener);
  if (!token) {
    setStatus(kind, ListenStatus::needsReconnect);
    co_return;
  }
  // Another listen of the kind may have begun while the keyring answered.
  stopListening(kind);
  tokens[kind] = *token;
  row(kind).status = ListenStatus::listening;
  checkCount[kind] = 0;
  changed();
  if (deps_.uploader) deps_.uploader->load();
  auto kick = AgentKick::make();
  kicks[kind] = kick;
  inboxLines[kind] = own(watchInboxStream(weak_from_this(), kind));
  listeners[kind] = own(listenLoop(weak_from_this(), kind, kick));
}

void AgentsModel::stopListening(AgentKind kind) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (auto it = listeners.find(kind); it != listeners.end()) {
    it->second.cancel();
    listeners.erase(it);
  }
  if (auto it = inboxLines.find(kind); it != inboxLines.end()) {
    it->second.cancel();
    inboxLines.erase(it);
  }
  if (auto it = kicks.find(kind); it != kicks.end()) {
    it->second->kick();
    kicks.erase(it);
  }
  setStatus(kind, ListenStatus::stopped);
}

Task<void> AgentsModel::watchInboxStream(std::weak_ptr<AgentsModel> weak, AgentKind kind) {
  int failures = 0;
  for (;;) {
    co_await checkCancellation();
    std::string token;
    Timings timings;
    HttpClient* http = nullptr;
    std::string url;
    {
      auto self = weak.lock();
      if (!self) co_return;
      auto it = self->tokens.find(kind);
      if (it == self->tokens.end()) co_return;
      token = it->second;
      timings = self->deps_.timings;
      http = self->deps_.http;
      url = streamURL(self->deps_.siteURL);
    }
    // The listen loop ends once the server refuses the token; a stream that
    // went on would knock with the refused token for ever.
    {
      auto self = weak.lock();
      if (!self) co_return;
      if (self->rows[kind].status == ListenStatus::needsReconnect) co_return;
    }

    int count = failures;
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.timeoutSeconds = std::chrono::duration<double>(timings.streamTimeout).count();
    request.headers.add("Authorization", "Bearer " + token);
    request.headers.add("Accept", "text/event-stream");
    std::shared_ptr<HttpLineStream> stream;
    try {
      stream = co_await http->openLines(std::move(request));
    } catch (const HttpError& e) {
      // Told once per run of failures; the stream is tried again after its back-off.
      if (count == 0) log::info(std::string("Veltrane could not open the inbox stream: ") + e.what());
    }
    if (stream && (stream->status() == 404 || stream->status() == 405)) {
      stream->close();
      co_await checkCancellation();
      ++failures;
      co_await sleepFor(timings.streamGoneWait);
      continue;
    }
    if (stream && (stream->status() == 401 || stream->status() == 403)) {
      // A refused token stops this stream as it stops the listen loop.
      stream->close();
      co_return;
    }
    if (stream && stream->status() == 200) {
      std::string event;
      // A stream that goes quiet for this long is taken for a dead one and
      // replaced: closing it ends the read below as cancelled.
      Timer idle;
      auto stalled = std::make_shared<bool>(false);
      auto quiet = [&idle, stream, stalled, limit = timings.streamIdle] {
        idle.start(limit, false, [stream, stalled] {
          *stalled = true;
          stream->close();
        });
      };
      try {
        for (;;) {
          quiet();
          auto line = co_await stream->nextLine();
          if (!line) break;
          if (line->starts_with("event:")) {
            event = trimmed(line->substr(6));
          } else if (line->starts_with("data:")) {
            if (event == "inbox" || event == "ready") {
              auto self = weak.lock();
              if (!self) co_return;
              if (auto kick = self->kicks.find(kind); kick != self->kicks.end()) kick->second->kick();
            }
            count = 0;
            event.clear();
          }
        }
      } catch (const HttpError& e) {
        log::info(std::string("The inbox stream ended: ") + e.what());
      } catch (const Cancelled&) {
        if (!*stalled) throw;
      }
      stream->close();
    } else if (stream) {
      stream->close();
    }
    co_await checkCancellation();
    failures = count + 1;
    int power = std::min(count + 1, 6);
    auto wait = std::min(timings.streamBackOffUnit * (1 << power), timings.streamBackOffCap);
    co_await sleepFor(wait);
  }
}

void AgentsModel::handleEngineEvent(AgentKind kind, const std::string& threadKey, bool failed) {
  wake_->turnEnded(kind, threadKey, failed);
}

}  // namespace veltrane
