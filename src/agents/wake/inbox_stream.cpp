// Listening for one agent kind: the pair of tasks per kind and the inbox
// event stream.

#include <algorithm>

#include "agents/report/agent_trace_uploader.h"
#include "agents/wake/inbox_listener.h"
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

// Strips spaces, tabs, vertical tabs and form feeds from both ends, but not line breaks; for "
// inbox" it gives "inbox", and an all-blank text ends up empty.
std::string trimmed(std::string text) {
  const char* blanks = " \t\v\f";
  text.erase(0, text.find_first_not_of(blanks));
  auto end = text.find_last_not_of(blanks);
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

}  // namespace

InboxListener::InboxListener(AgentsStore& store, WakeDispatcher& wake, ChatChoices& choices, Dependencies deps)
    : store_(store), wake_(wake), choices_(choices), deps_(std::move(deps)) {}

// Cancelling here ends the tasks the scope still holds; a task that resumes later finds its weak
// pointer expired.
InboxListener::~InboxListener() { cancelTasks(); }

std::shared_ptr<InboxListener> InboxListener::make(AgentsStore& store, WakeDispatcher& wake, ChatChoices& choices,
                                                   Dependencies deps) {
  return std::shared_ptr<InboxListener>(new InboxListener(store, wake, choices, std::move(deps)));
}

// Throwing Cancelled ends the calling task as cancelled at this step, so it never touches a
// listener that has gone.
std::shared_ptr<InboxListener> InboxListener::owner(const std::weak_ptr<InboxListener>& weak) {
  auto self = weak.lock();
  if (!self) throw Cancelled();
  return self;
}

Task<void> InboxListener::listen(AgentKind kind) {
  VELTRANE_ASSERT_MAIN_THREAD();
  return listenSteps(weak_from_this(), kind);
}

// The strong reference lives only in the inner block, so it is dropped before the keyring wait and
// a suspended task does not keep the listener alive. The kind is always stopped first; without the
// folder it stays stopped.
Task<void> InboxListener::listenSteps(std::weak_ptr<InboxListener> weak, AgentKind kind) {
  Task<std::optional<std::string>> reading;
  {
    auto self = owner(weak);
    self->stopListening(kind);
    if (!self->store_.ownsFolder) co_return;
    reading = self->deps_.readToken(kind);
  }
  auto token = co_await reading;
  auto self = owner(weak);
  if (!token) {
    self->store_.setStatus(kind, ListenStatus::needsReconnect);
    co_return;
  }
  // Another listen of the kind may have begun while the keyring answered.
  self->stopListening(kind);
  // The check count restarts at zero for each listen.
  self->tokens_[kind] = *token;
  self->store_.row(kind).status = ListenStatus::listening;
  self->checkCount_[kind] = 0;
  self->store_.changed();
  if (self->deps_.uploader) self->deps_.uploader->load();
  auto kick = AgentKick::make();
  // Both tasks get the same kick: the stream's "inbox" and "ready" events kick it, and the loop
  // waits on it.
  Listening& listening = self->listening_[kind];
  listening.kick = kick;
  listening.stream = self->tasks_.spawn(watchInboxStream(weak, kind));
  listening.loop = self->tasks_.spawn(listenLoop(weak, kind, kick));
}

// The kind's status becomes stopped even when it was not listening. The shared kick is fired after
// both cancels, which wakes anything waiting on it.
void InboxListener::stopListening(AgentKind kind) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (auto it = listening_.find(kind); it != listening_.end()) {
    it->second.loop.cancel();
    it->second.stream.cancel();
    it->second.kick->kick();
    listening_.erase(it);
  }
  store_.setStatus(kind, ListenStatus::stopped);
}

// Unlike stopListening, this keeps the tokens and leaves each row's status and kick as they are.
void InboxListener::stopAll() {
  VELTRANE_ASSERT_MAIN_THREAD();
  for (auto& [kind, listening] : listening_) {
    listening.loop.cancel();
    listening.stream.cancel();
  }
  listening_.clear();
}

void InboxListener::forget(AgentKind kind) {
  stopListening(kind);
  tokens_.erase(kind);
}

// Only replaces a token the kind already has; a kind with none gets none.
void InboxListener::replaceToken(AgentKind kind, const std::string& token) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (auto it = tokens_.find(kind); it != tokens_.end()) it->second = token;
}

std::vector<AgentKind> InboxListener::listeningKinds() const {
  std::vector<AgentKind> kinds;
  for (const auto& [kind, listening] : listening_) kinds.push_back(kind);
  return kinds;
}

std::optional<std::string> InboxListener::token(AgentKind kind) const {
  auto it = tokens_.find(kind);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

// Each round copies what it needs under a short-lived strong reference, so no reference is held
// across the open, the reads or the sleeps.
Task<void> InboxListener::watchInboxStream(std::weak_ptr<InboxListener> weak, AgentKind kind) {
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
      auto it = self->tokens_.find(kind);
      if (it == self->tokens_.end()) co_return;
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
      if (self->store_.rows[kind].status == ListenStatus::needsReconnect) co_return;
    }

    // The round's count starts from the failures so far, and any data line resets it to zero.
    // After that, a stream that delivered events backs off from the shortest wait, and an open
    // failure is logged again.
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
    // A missing endpoint waits streamGoneWait (600000 ms by default) instead of the back-off, and
    // it raises failures so that the next open error is not logged.
    if (stream && (stream->status() == 404 || stream->status() == 405)) {
      stream->close();
      co_await checkCancellation();
      ++failures;
      co_await sleepFor(timings.streamGoneWait);
      continue;
    }
    // Ends the task with no retry.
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
      // quiet() restarts the idle timer before each read. When the timer fires, it marks the
      // stream stalled and closes it. The catch below rethrows Cancelled only when the stream was
      // not stalled, so a real cancellation ends the task and a stall falls through to a new
      // stream.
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
          // An empty read means the server closed the stream; the round then backs off and opens a
          // new one.
          if (!line) break;
          if (line->starts_with("event:")) {
            event = trimmed(line->substr(6));
          } else if (line->starts_with("data:")) {
            // The event name is cleared after each data line, so a data line with no "event:" line
            // before it kicks nothing.
            if (event == "inbox" || event == "ready") {
              auto self = weak.lock();
              if (!self) co_return;
              if (auto it = self->listening_.find(kind); it != self->listening_.end()) it->second.kick->kick();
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
    // Worked values: a count of 0 gives power 1, which is 2 units or 2000 ms. A count of 5 or more
    // gives power 6, which is 64000 ms, capped at 60000 ms.
    failures = count + 1;
    int power = std::min(count + 1, 6);
    auto wait = std::min(timings.streamBackOffUnit * (1 << power), timings.streamBackOffCap);
    co_await sleepFor(wait);
  }
}

}  // namespace veltrane
