/*
 * Turns the page's reports about a ringing worker call into a call panel, a ring sound, a
 * repeating shake, an urgency hint on the desktop and removal of that call's notifications, and
 * reports the panel's choices back to the page. handlePageMessage is the entry point: a ringing
 * report starts the alerts once per call and refreshes the panel each time, while a non-ringing
 * report or the give-up timer ends them through stopRinging. handled_ and silenced_ remember calls
 * so later reports of them do not start their alerts again. Callbacks from the panel, the desktop
 * and the timers check a weak reference first.
 */
#include "notify/worker_calls.h"

#include <glib.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "notify/notifications.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"

namespace veltrane {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr const char* kCategory = "calls";

void logInfo(const std::string& message) { log::infoIn(kCategory, message); }

std::string trimmed(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  const std::string& text = it->get_ref<const std::string&>();
  // Whitespace and newlines, Unicode's included.
  const char* start = text.c_str();
  const char* end = start + text.size();
  // Text that is not valid UTF-8 comes back untrimmed; valid text loses leading and trailing
  // Unicode whitespace, so "  Ada\n" becomes "Ada".
  if (!g_utf8_validate(start, static_cast<gssize>(text.size()), nullptr)) return text;
  while (start < end && g_unichar_isspace(g_utf8_get_char(start))) start = g_utf8_next_char(start);
  while (end > start) {
    const char* previous = g_utf8_prev_char(end);
    if (!g_unichar_isspace(g_utf8_get_char(previous))) break;
    end = previous;
  }
  return std::string(start, end);
}

// Runs `job` once after `delay` on the main loop unless `alive` has gone.
void after(milliseconds delay, WeakRef<WorkerCalls> alive, std::function<void()> job) {
  struct Pending {
    WeakRef<WorkerCalls> alive;
    std::function<void()> job;
  };
  // The job and its weak reference live on the heap until GLib calls the destroy function after
  // the single run, since the callback returns G_SOURCE_REMOVE; a negative delay is clamped to
  // zero.
  auto* pending = new Pending{std::move(alive), std::move(job)};
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<long long>(0, delay.count())),
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Pending*>(data);
        if (p->alive) p->job();
        return G_SOURCE_REMOVE;
      },
      pending, [](gpointer data) { delete static_cast<Pending*>(data); });
}

}  // namespace

std::optional<unsigned> WorkerCall::colorFromHex(const std::string& text) {
  // Only '#' followed by exactly six hex digits is a colour: "#1a2B3c" gives 0x1A2B3C, while
  // "#abc" gives none.
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  unsigned value = 0;
  for (size_t i = 1; i < 7; ++i) {
    int digit = g_ascii_xdigit_value(text[i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

std::optional<Date> WorkerCall::parseDate(const std::string& text) {
  if (text.empty()) return std::nullopt;
  g_autoptr(GDateTime) parsed = g_date_time_new_from_iso8601(text.c_str(), nullptr);
  if (!parsed) return std::nullopt;
  // Whole seconds and microseconds are combined so sub-second precision survives the conversion to
  // Date.
  auto micros = g_date_time_to_unix(parsed) * 1000000LL + g_date_time_get_microsecond(parsed);
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::microseconds(micros)));
}

std::optional<WorkerCall> WorkerCall::parse(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto status = value.find("status");
  // Any status other than "ringing" is not a call to ring for, so the message counts as no call.
  if (status == value.end() || !status->is_string() || status->get<std::string>() != "ringing") return std::nullopt;
  auto id = value.find("id");
  if (id == value.end() || !id->is_string() || id->get<std::string>().empty()) return std::nullopt;
  WorkerCall call;
  call.id = id->get<std::string>();
  call.workerName = trimmed(value, "workerName");
  // A blank or missing worker name falls back to "Veltrane"; a bad colour or date just stays
  // empty.
  if (call.workerName.empty()) call.workerName = "Veltrane";
  call.workerColor = colorFromHex(trimmed(value, "workerColor"));
  call.reason = trimmed(value, "reason");
  call.ringUntil = parseDate(trimmed(value, "ringUntil"));
  return call;
}

WorkerCalls::WorkerCalls(Setup setup) : setup_(std::move(setup)) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto alive = weak_.weak();
  // Both registrations check the weak reference, and the destructor clears them, so no callback
  // reaches a destroyed object.
  setup_.panel->onChoice([this, alive](const std::string& action) {
    if (alive) panelChose(action);
  });
  setup_.attention->observeFront([this, alive](bool inFront) {
    if (alive) frontChanged(inFront);
  });
}

WorkerCalls::~WorkerCalls() {
  weak_.invalidate();
  setup_.panel->onChoice(nullptr);
  setup_.attention->observeFront(nullptr);
  if (player_) player_->stop();
}

bool WorkerCalls::ringsOrHandled(const std::string& callId) const {
  VELTRANE_ASSERT_MAIN_THREAD();
  // True for the call ringing now, or for one answered or declined in the panel; an empty
  // ringingCallId_ equals no id.
  return ringingCallId_ == callId || handled_.contains(callId);
}

milliseconds WorkerCalls::giveUpDelay(const std::optional<Date>& ringUntil, Date now) const {
  VELTRANE_ASSERT_MAIN_THREAD();
  // Without a ring-until time the maximum is used; otherwise the time left plus giveUpGrace is
  // clamped between minimum and maximum, so 30 s left with a 5 s grace asks for 35 s within those
  // bounds.
  if (!ringUntil) return setup_.giveUpMaximum;
  auto wanted = std::chrono::duration_cast<milliseconds>(*ringUntil - now) + setup_.giveUpGrace;
  return std::min(std::max(wanted, setup_.giveUpMinimum), setup_.giveUpMaximum);
}

std::optional<std::string> WorkerCalls::faceImage(const json& faceUrl) {
  VELTRANE_ASSERT_MAIN_THREAD();
  std::string text = faceUrl.is_string() ? faceUrl.get<std::string>() : std::string();
  // Repeated messages with the same faceUrl return the cached result, picture or none, without
  // decoding again.
  if (faceSource_ == text) return face_;
  faceSource_ = text;
  face_.reset();
  static constexpr std::string_view prefix = "data:image/png;base64,";
  // Only a PNG data address is used, and only when the decoded bytes begin with the PNG signature;
  // anything else gives no face.
  if (!text.starts_with(prefix)) return face_;
  gsize length = 0;
  g_autofree guchar* bytes = g_base64_decode(text.c_str() + prefix.size(), &length);
  std::string data(reinterpret_cast<const char*>(bytes), length);
  if (data.starts_with("\x89PNG")) face_ = std::move(data);
  return face_;
}

void WorkerCalls::handlePageMessage(const json& body) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto ringing = body.find("ringing");
  auto callValue = body.find("call");
  std::optional<WorkerCall> call;
  if (ringing != body.end() && ringing->is_boolean() && ringing->get<bool>() && callValue != body.end())
    call = WorkerCall::parse(*callValue);
  // Anything but ringing set to true with a ringing call, including a malformed body, ends the
  // ringing here; the reported status goes to the log.
  if (!call) {
    std::string status = "no call";
    if (callValue != body.end() && callValue->is_object()) {
      auto s = callValue->find("status");
      if (s != callValue->end() && s->is_string()) status = s->get<std::string>();
    }
    stopRinging("the page says it is not ringing (" + status + ")");
    return;
  }
  // A call answered or declined here stays quiet even while the page still reports it ringing.
  if (handled_.contains(call->id)) return;
  auto silencedFlag = body.find("silenced");
  // A silenced flag sticks for that call id even when later messages leave it out.
  if (silencedFlag != body.end() && silencedFlag->is_boolean() && silencedFlag->get<bool>()) silenced_.insert(call->id);
  bool silenced = silenced_.contains(call->id);

  // A different call replaces the current one: its alerts and notifications go, but the panel
  // stays to show the new call.
  if (ringingCallId_ && *ringingCallId_ != call->id) {
    std::string previous = *ringingCallId_;
    stopAlerts(previous, "another call took its place");
    ringingCallId_.reset();
    removeNotifications(previous);
  }
  auto face = faceImage(body.contains("faceUrl") ? body["faceUrl"] : json());
  // The panel is refreshed on every ringing message, so changed details or silencing show at once.
  setup_.panel->show({call->workerName, call->workerColor, call->reason, face}, silenced);

  // Alerts start only on the first message for a call; repeats just refresh the panel and may stop
  // the sound.
  if (!ringingCallId_) {
    ringingCallId_ = call->id;
    logInfo("Call " + call->id + " is ringing here: panel shown");
    if (!silenced) startSound(call->id);
    if (!setup_.attention->reduceMotion()) setup_.panel->shake();
    auto alive = weak_.weak();
    // The shake repeats every shakeInterval, each time skipped while reduced motion is on.
    shakeTimer_.start(setup_.shakeInterval, true, [this, alive] {
      if (alive) shakeUnlessStill();
    });
    bounceDock();
    giveUpTimer_.start(giveUpDelay(call->ringUntil, std::chrono::system_clock::now()), false, [this, alive] {
      if (alive) stopRinging("its ring time is over and the page said nothing more");
    });
    std::string id = call->id;
    removeNotifications(id);
    // A second removal after removeAgainAfter catches call notifications posted since, as long as
    // the same call still rings.
    after(setup_.removeAgainAfter, weak_.weak(), [this, id] {
      if (ringingCallId_ == id) removeNotifications(id);
    });
    return;
  }
  if (silenced) stopSound(call->id, "silenced");
}

void WorkerCalls::shakeUnlessStill() {
  if (!setup_.attention->reduceMotion()) setup_.panel->shake();
}

void WorkerCalls::removeNotifications(const std::string& callId) {
  if (setup_.notifications) setup_.notifications->removeCallNotifications(callId);
}

void WorkerCalls::startSound(const std::string& callId) {
  // soundOn_ keeps the sound from starting twice; the player is opened once and reused for later
  // calls.
  if (soundOn_) return;
  soundOn_ = true;
  if (!playerMade_) {
    playerMade_ = true;
    player_ = setup_.sounds->open(setup_.ringSound.string(), true);
  }
  if (!player_) {
    // Without a player the call goes on silently and the error is logged.
    log::errorIn(kCategory, "Call " + callId + ": the ring sound is missing from the app");
    return;
  }
  player_->play();
  logInfo("Call " + callId + ": ring sound started");
}

void WorkerCalls::stopSound(const std::string& callId, const std::string& reason) {
  if (!soundOn_) return;
  soundOn_ = false;
  if (player_) player_->stop();
  logInfo("Call " + callId + ": ring sound stopped, " + reason);
}

void WorkerCalls::bounceDock() {
  // At most one request is held, and none when no call rings or the app is already in front.
  if (attentionRequest_ || !ringingCallId_) return;
  if (setup_.attention->applicationIsActive()) {
    logInfo("Call " + *ringingCallId_ + ": Veltrane is in front, so no urgency hint");
    return;
  }
  attentionRequest_ = setup_.attention->request();
  logInfo("Call " + *ringingCallId_ + ": urgency hint requested (request " + std::to_string(*attentionRequest_) + ")");
}

void WorkerCalls::cancelDockBounce(const std::string& callId) {
  if (!attentionRequest_) return;
  long request = *attentionRequest_;
  setup_.attention->cancel(request);
  attentionRequest_.reset();
  logInfo("Call " + callId + ": urgency hint cancelled (request " + std::to_string(request) + ")");
}

// Going to the back while a call rings asks for the urgency hint again.
void WorkerCalls::frontChanged(bool inFront) {
  // Coming to the front ends the request on the desktop's side.
  if (inFront)
    attentionRequest_.reset();
  else
    bounceDock();
}

void WorkerCalls::stopAlerts(const std::string& callId, const std::string& reason) {
  // Ends the sound, the shaking, the give-up timer and the hint, but keeps ringingCallId_ and the
  // panel; stopRinging also clears those.
  stopSound(callId, reason);
  shakeTimer_.stop();
  giveUpTimer_.stop();
  setup_.panel->stopShake();
  cancelDockBounce(callId);
}

void WorkerCalls::stopRinging(const std::string& reason) {
  if (!ringingCallId_) return;
  std::string id = *ringingCallId_;
  // Clearing the id first makes a second stop do nothing.
  ringingCallId_.reset();
  stopAlerts(id, reason);
  setup_.panel->dismiss();
  removeNotifications(id);
  logInfo("Call " + id + " stopped ringing here: " + reason + ". Panel closed");
}

void WorkerCalls::panelChose(const std::string& action) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (!ringingCallId_) return;
  // The id is copied before stopRinging clears ringingCallId_, so the page still learns which call
  // the choice was for.
  std::string id = *ringingCallId_;
  logInfo("Call " + id + ": " + action + " chosen in the panel");
  // Silencing keeps the call ringing; any action other than "silence" or "answer" is treated as a
  // decline.
  if (action == "silence") {
    silenced_.insert(id);
    stopSound(id, "silenced in the panel");
    setup_.panel->markSilenced();
  } else if (action == "answer") {
    handled_.insert(id);
    stopRinging("answered in the panel");
    setup_.mainWindow().show();
  } else {
    handled_.insert(id);
    stopRinging("declined in the panel");
  }
  // The page is told only if it already exists, whereas answering shows the main window, making
  // one if needed.
  if (auto* main = setup_.existingMainWindow ? setup_.existingMainWindow() : nullptr)
    main->deliverToPage(json{{"type", "workerCallAction"}, {"action", action}, {"callId", id}});
}

void WorkerCalls::remoteNotification(const json& userInfo) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (!userInfo.is_object()) return;
  auto id = userInfo.find("veltraneCallId");
  if (id == userInfo.end() || !id->is_string()) return;
  std::string callId = id->get<std::string>();
  // After remoteNotificationDelay, the call's notifications are removed only if it rings here or
  // was handled here; otherwise they stay.
  after(setup_.remoteNotificationDelay, weak_.weak(), [this, callId] {
    if (ringsOrHandled(callId)) removeNotifications(callId);
  });
}

}  // namespace veltrane
