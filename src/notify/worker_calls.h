#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/attention.h"
#include "platform/call_panel.h"
#include "platform/sound.h"
#include "runtime/date.h"
#include "runtime/timer.h"
#include "runtime/weak_factory.h"
#include "base/bridge_targets.h"
#include "base/main_page.h"

namespace veltrane {

class Notifications;

// A worker's call as the page reports it.
struct WorkerCall {
  std::string id;
  std::string workerName;
  std::optional<unsigned> workerColor;
  std::string reason;
  std::optional<Date> ringUntil;

  // A ringing call with a non-empty id; none otherwise.
  static std::optional<WorkerCall> parse(const nlohmann::json& value);
  // "#RRGGBB" (either case) as 0xRRGGBB.
  static std::optional<unsigned> colorFromHex(const std::string& text);
  // An internet date-time, with or without fractions of a second.
  static std::optional<Date> parseDate(const std::string& text);
};

// Rings a worker's call on this computer: the call panel, a looping ring,
// the Answer button's shake, the windows' attention request, and a give-up
// clock; hands the person's choice back to the page. Main thread only.
class WorkerCalls final : public WorkerCallsTarget {
 public:
  struct Setup {
    platform::CallPanel* panel = nullptr;
    platform::SoundPlayer* sounds = nullptr;
    platform::Attention* attention = nullptr;
    Notifications* notifications = nullptr;
    // The application's main window, which answering shows.
    // The main page, made on first use, and the one already made, if any.
    MainPageAccess mainWindow;
    ExistingMainPage existingMainWindow;
    std::filesystem::path ringSound;
    std::chrono::milliseconds shakeInterval{2400};
    // Call notifications are removed when ringing starts and again this much later.
    std::chrono::milliseconds removeAgainAfter{3000};
    std::chrono::milliseconds remoteNotificationDelay{500};
    // The give-up clock: ringUntil + grace, but at least `minimum` and at most `maximum` from now.
    std::chrono::milliseconds giveUpGrace{15000};
    std::chrono::milliseconds giveUpMinimum{10000};
    std::chrono::milliseconds giveUpMaximum{60000};
  };

  explicit WorkerCalls(Setup setup);
  ~WorkerCalls() override;
  WorkerCalls(const WorkerCalls&) = delete;
  WorkerCalls& operator=(const WorkerCalls&) = delete;

  void handlePageMessage(const nlohmann::json& body) override;
  // A push message's user info.
  void remoteNotification(const nlohmann::json& userInfo);
  bool ringsOrHandled(const std::string& callId) const;
  const std::optional<std::string>& ringingCallId() const { return ringingCallId_; }
  void panelChose(const std::string& action);

  // How long after `now` the ringing gives up by itself.
  std::chrono::milliseconds giveUpDelay(const std::optional<Date>& ringUntil, Date now) const;
  // PNG bytes of a "data:image/png;base64," face; none for anything else.
  std::optional<std::string> faceImage(const nlohmann::json& faceUrl);

 private:
  void stopRinging(const std::string& reason);
  void stopAlerts(const std::string& callId, const std::string& reason);
  void startSound(const std::string& callId);
  void stopSound(const std::string& callId, const std::string& reason);
  void bounceDock();
  void cancelDockBounce(const std::string& callId);
  void frontChanged(bool inFront);
  void removeNotifications(const std::string& callId);
  void shakeUnlessStill();

  Setup setup_;
  std::optional<std::string> ringingCallId_;
  std::set<std::string> silenced_;
  std::set<std::string> handled_;
  bool soundOn_ = false;
  std::unique_ptr<platform::Sound> player_;
  bool playerMade_ = false;
  Timer shakeTimer_;
  Timer giveUpTimer_;
  std::optional<long> attentionRequest_;
  std::optional<std::string> faceSource_;
  std::optional<std::string> face_;
  // Last, so it goes first.
  WeakFactory<WorkerCalls> weak_{this};
};

}  // namespace veltrane
