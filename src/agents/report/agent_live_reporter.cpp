#include "agents/report/agent_live_reporter.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agents/report/trace_text.h"
#include "runtime/awaitables.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"
#include "runtime/timer.h"

namespace veltrane {
namespace {

using nlohmann::json;
using Clock = std::chrono::system_clock;

std::vector<std::string> splitKeepingEmpty(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t from = 0;
  for (;;) {
    size_t at = text.find(separator, from);
    pieces.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return pieces;
    from = at + 1;
  }
}

// Makes the request and hands on its answer, or nothing when it failed or
// was cancelled.
Task<void> requestInto(std::shared_ptr<SiteRequests> site, std::string path, json body,
                       std::optional<std::string> workspaceId, Resolver<std::optional<SiteReply>> answer) {
  std::optional<SiteReply> reply;
  try {
    auto requesting = site->request("PUT", std::move(path), std::move(body), std::move(workspaceId));
    reply = co_await requesting;
  } catch (const Cancelled&) {
    // Given up (the time limit passed, or the reporter went): nobody waits for why.
  } catch (const std::exception& e) {
    log::info(std::string("Veltrane could not send a live step report: ") + e.what());
  }
  answer.resolve(std::move(reply));
}

}  // namespace

std::optional<AgentLiveReporter::Place> AgentLiveReporter::Place::parse(AgentKind kind, const std::string& workerId,
                                                                       const std::string& place) {
  auto pieces = splitKeepingEmpty(place, ':');
  Place out;
  out.kind = kind;
  out.workerId = workerId;
  if (pieces.size() == 2 && pieces[0] == "ticket" && !pieces[1].empty()) {
    out.ticketId = pieces[1];
    return out;
  }
  if (pieces.size() == 3 && pieces[0] == "conversation" && !pieces[1].empty() && !pieces[2].empty()) {
    out.conversationId = pieces[1];
    out.anchorMessageId = pieces[2];
    return out;
  }
  return std::nullopt;
}

std::shared_ptr<AgentLiveReporter> AgentLiveReporter::make(Place place, std::string runId, bool resumed,
                                                           Dependencies deps) {
  return std::shared_ptr<AgentLiveReporter>(
      new AgentLiveReporter(std::move(place), std::move(runId), resumed, std::move(deps)));
}

std::string AgentLiveReporter::newRunId() {
  std::string id;
  for (char c : randomUUID())
    if (c != '-') id += static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c);
  return id;
}

AgentLiveReporter::AgentLiveReporter(Place place, std::string runId, bool resumed, Dependencies deps)
    : place_(std::move(place)), runId_(std::move(runId)), resumed_(resumed), deps_(std::move(deps)) {}

AgentLiveReporter::~AgentLiveReporter() { VELTRANE_ASSERT_MAIN_THREAD(); }

void AgentLiveReporter::start() {
  VELTRANE_ASSERT_MAIN_THREAD();
  flush();
  if (!heartbeat_ && !ended_) heartbeat_ = tasks_.spawn(heartbeatLoop(weak_from_this(), deps_.timings.heartbeat));
}

void AgentLiveReporter::finish() {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (ended_) return;
  ended_ = true;
  soon_.cancel();
  heartbeat_.cancel();
  soon_ = {};
  heartbeat_ = {};
  // The final report is the reporter's last duty: it keeps the reporter
  // until it is sent or given up, whoever else lets go of it.
  tasks_.spawn(finalReport(shared_from_this()));
}

void AgentLiveReporter::append(json event) {
  resumed_ = false;
  events_.push_back(std::move(event));
  if (events_.size() > kEventsKept) events_.erase(events_.begin(), events_.end() - kEventsKept);
}

void AgentLiveReporter::toolStarted(const std::string& callId, const std::string& rawName, const json& args) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (ended_ || openTools_.count(callId)) return;
  auto start = trace::toolStartEvent(callId, rawName, args, Clock::now(), deps_.secrets);
  openTools_[callId] = start.open;
  append(std::move(start.event));
  markDirty();
}

void AgentLiveReporter::toolEnded(const std::string& callId, bool failed, const json& result) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (ended_) return;
  auto found = openTools_.find(callId);
  if (found == openTools_.end()) return;
  OpenTool open = found->second;
  openTools_.erase(found);
  append(trace::toolEndEvent(callId, open, failed, result, Clock::now(), deps_.secrets));
  if (failed || !trace::postedMessageId(open.name, open.operation, result)) {
    markDirty();
    return;
  }
  // The message is posted: its steps are over, only tools still running
  // carry on into the next piece.
  std::erase_if(events_, [&](const json& e) { return !trace::belongsToOpenTool(e, openTools_); });
  thoughtStarts_.clear();
  thoughtTexts_.clear();
  thoughtStreams_.clear();
  dirty_ = true;
  flush();
}

// The stored text is kept trimmed, so a delta only ever adds to its end:
// its blanks at the end wait for the next delta that is not blank.
void AgentLiveReporter::thoughtDelta(const std::string& itemId, const std::string& delta) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (ended_) return;
  std::string& text = thoughtTexts_[itemId];
  std::string added = text.empty() ? trimmedText(delta) : trimmedEnd(delta);
  text += added;
  if (text.empty()) return;
  auto stream = thoughtStreams_.try_emplace(itemId, deps_.secrets).first;
  showThought(itemId, stream->second, added);
}

void AgentLiveReporter::thoughtStreamed(const std::string& itemId, std::string_view piece) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (ended_) return;
  std::string valid = validUTF8(piece);
  std::string body = trimmedEnd(valid);
  std::string_view tail = std::string_view(valid).substr(body.size());
  std::string& text = thoughtTexts_[itemId];
  if (text.empty()) {
    // Blanks before the first text are never shown.
    body = trimmedText(body);
    if (body.empty()) return;
  }
  auto stream = thoughtStreams_.try_emplace(itemId, deps_.secrets).first;
  std::string& blanks = stream->second.blanks;
  if (body.empty()) {
    blanks += tail;
    return;
  }
  std::string added = std::move(blanks);
  added += body;
  blanks.assign(tail);
  text += added;
  showThought(itemId, stream->second, added);
}

void AgentLiveReporter::thought(const std::string& itemId, const std::string& text) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (ended_) return;
  std::string trimmed = trimmedText(text);
  thoughtTexts_[itemId] = trimmed;
  thoughtStreams_.erase(itemId);
  if (trimmed.empty()) return;
  auto stream = thoughtStreams_.try_emplace(itemId, deps_.secrets).first;
  showThought(itemId, stream->second, trimmed);
}

void AgentLiveReporter::showThought(const std::string& itemId, ThoughtStream& stream, const std::string& added) {
  // Slice by slice, and only until the cut is full: a whole thought Codex
  // repeats at its end (a MiB or more) costs what its shown part costs.
  std::string_view rest = added;
  while (!rest.empty() && !stream.cut.full()) {
    size_t n = std::min(rest.size(), kThoughtSlice);
    while (n < rest.size() && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80) ++n;  // whole characters
    stream.filter.feed(rest.substr(0, n));
    std::string shown = stream.filter.take();
    stream.message.append(shown, 0, stream.cut.take(shown));
    rest.remove_prefix(n);
  }
  auto started = thoughtStarts_.try_emplace(itemId, Clock::now()).first->second;
  // All held back so far (it may still be a key): nothing to show yet.
  if (stream.message.empty()) return;
  std::string id = "reasoning-" + itemId;
  auto isIt = [&](const json& e) {
    auto type = e.find("type");
    auto eid = e.find("id");
    return type != e.end() && *type == "thought" && eid != e.end() && eid->is_string() &&
           eid->get_ref<const std::string&>() == id;
  };
  auto same = stream.eventHint < events_.size() && isIt(events_[stream.eventHint])
                  ? events_.begin() + static_cast<long>(stream.eventHint)
                  : std::find_if(events_.begin(), events_.end(), isIt);
  if (same != events_.end()) {
    // The event holds what this stream showed before, unless the stream is
    // new (a whole text replaced it): then the message is replaced whole.
    std::string& message = (*same)["message"].get_ref<std::string&>();
    if (stream.inEvent)
      message.append(stream.message, message.size());
    else
      message = stream.message;
    stream.eventHint = static_cast<size_t>(same - events_.begin());
  } else {
    // Already hidden and cut: the event carries the stream's message as it is.
    json event = trace::reasoningEvent("", id, started);
    event["message"] = stream.message;
    append(std::move(event));
    stream.eventHint = events_.size() - 1;
  }
  stream.inEvent = true;
  markDirty();
}

void AgentLiveReporter::markDirty() {
  dirty_ = true;
  if (soon_) return;
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastSent_);
  auto wait = std::max(std::chrono::milliseconds(0), deps_.timings.coalescing - since);
  soon_ = tasks_.spawn(soonLater(weak_from_this(), wait));
}

Task<void> AgentLiveReporter::soonLater(std::weak_ptr<AgentLiveReporter> weak, std::chrono::milliseconds wait) {
  try {
    co_await sleepFor(wait);
  } catch (const Cancelled&) {
    co_return;  // only `finish` cancels, after which nothing is flushed
  }
  auto self = weak.lock();
  if (!self) co_return;
  self->soon_ = {};
  self->flush();
}

void AgentLiveReporter::flush() {
  if (ended_ || !dirty_ || sending_) return;
  dirty_ = false;
  sending_ = true;
  lastSent_ = Clock::now();
  tasks_.spawn(regularReport(weak_from_this()));
}

// Holds the reporter weakly: a reporter that goes stops its reports.
Task<void> AgentLiveReporter::regularReport(std::weak_ptr<AgentLiveReporter> weak) {
  co_await send(weak, false);
  auto self = weak.lock();
  if (!self) co_return;
  self->sending_ = false;
  if (self->dirty_ && !self->ended_) self->markDirty();
}

Task<void> AgentLiveReporter::heartbeatLoop(std::weak_ptr<AgentLiveReporter> weak, std::chrono::milliseconds period) {
  for (;;) {
    try {
      co_await sleepFor(period);
    } catch (const Cancelled&) {
      co_return;
    }
    auto self = weak.lock();
    if (!self || self->ended_) co_return;
    if (Clock::now() - self->lastSent_ >= self->deps_.timings.heartbeatThreshold) self->dirty_ = true;
    self->flush();
  }
}

// Cancelled only at quit: then the retries stop there, deliberately, rather
// than going out at once one after another.
Task<void> AgentLiveReporter::finalReport(std::shared_ptr<AgentLiveReporter> self) {
  auto pauses = self->deps_.timings.finalPauses;
  std::weak_ptr<AgentLiveReporter> weak = self;
  for (auto pause : pauses) {
    if (co_await send(weak, true)) co_return;
    co_await sleepFor(pause);
  }
}

Task<bool> AgentLiveReporter::send(std::weak_ptr<AgentLiveReporter> weak, bool ended) {
  std::shared_ptr<WorkerWorkspaces> workspaces;
  Place place;
  if (auto self = weak.lock()) {
    workspaces = self->deps_.workspaces;
    place = self->place_;
  } else {
    co_return false;
  }
  std::optional<std::string> workspaceId;
  if (workspaces) workspaceId = co_await workspaces->workspaceId(place.kind, place.workerId);
  co_await checkCancellation();
  auto self = weak.lock();
  if (!self) co_return false;
  json body{{"runId", self->runId_}, {"ended", ended}};
  if (!ended && !self->resumed_) body["events"] = self->events_;
  if (place.ticketId) {
    body["ticketId"] = *place.ticketId;
  } else {
    body["conversationId"] = place.conversationId.value_or("");
    body["anchorMessageId"] = place.anchorMessageId.value_or("");
  }
  auto site = self->deps_.site;
  auto limit = self->deps_.timings.request;
  self.reset();
  if (!site) co_return false;
  // The request is a task of the reporter's own (it ends with the reporter)
  // that this report waits for up to `limit`; then it is given up.
  auto timer = std::make_shared<Timer>();
  auto requestTask = std::make_shared<TaskHandle>();
  std::string path = "/api/connected-agents/" + place.workerId + "/live";
  auto answering = awaitCallback<std::optional<SiteReply>>(
      [weak, timer, requestTask, limit, site, path, body = std::move(body),
       workspaceId](Resolver<std::optional<SiteReply>> answer) mutable {
        auto reporter = weak.lock();
        if (!reporter) return answer.resolve(std::nullopt);
        timer->start(limit, false, [answer] { answer.resolve(std::nullopt); });
        *requestTask = reporter->tasks_.spawn(requestInto(site, path, std::move(body), workspaceId, answer));
      },
      [timer, requestTask] {
        timer->stop();
        requestTask->cancel();
      });
  std::optional<SiteReply> reply = co_await answering;
  timer->stop();
  requestTask->cancel();
  if (!reply) co_return false;
  if (reply->status >= 200 && reply->status <= 299) co_return true;
  log::info("Veltrane did not take a live step report: status " + std::to_string(reply->status));
  co_return false;
}

}  // namespace veltrane
