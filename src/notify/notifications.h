#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults.h"
#include "platform/notification_center.h"
#include "platform/sound.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "runtime/weak_factory.h"
#include "base/bridge_targets.h"
#include "base/main_page.h"

namespace veltrane {

class HttpClient;
class PushRegistration;

// The page's notifications as desktop notifications, the permission
// questions, the page's signed-in report, clicks, and the message sound.
// Main thread only.
class Notifications final : public NotificationsTarget {
 public:
  struct Setup {
    platform::NotificationCenter* center = nullptr;
    platform::SoundPlayer* sounds = nullptr;
    platform::Defaults* defaults = nullptr;
    PushRegistration* push = nullptr;
    // Fetches an icon given by address; none shows such a notification without it.
    HttpClient* http = nullptr;
    // The application's main window, which a click shows.
    // The main page, made on first use, and the one already made, if any.
    MainPageAccess mainWindow;
    ExistingMainPage existingMainWindow;
    // Where icon files live while their notification shows.
    std::filesystem::path iconFolder;
    // The message sound shipped with the application, and the user's sounds folder.
    std::filesystem::path messageSoundResource;
    std::filesystem::path soundsFolder;
    double iconTimeoutSeconds = 2.0;
  };

  // A notification posted by native code; `click` runs when it is clicked.
  struct Native {
    std::string identifier;
    std::string title;
    std::string body;
    std::function<void()> click;
    // "WORKER_CALL" and the call's id for call notifications.
    std::string category;
    std::string callId;
  };

  static constexpr const char* askedKey = "VeltraneAskedNotificationPermission";
  static constexpr const char* callCategory = "WORKER_CALL";
  static constexpr const char* messageSoundName = "veltrane-message.wav";

  explicit Notifications(Setup setup);
  ~Notifications() override;

  // The page id itself up to 64 UTF-8 bytes, else its SHA-256 in hexadecimal.
  static std::string identifier(const std::string& pageId);
  // The image type of icon bytes: "png", "jpg", "gif", or empty.
  static std::string imageType(const std::string& data);
  // The shipped sound file of that name: next to the installed program, else
  // in the source tree's resources.
  static std::filesystem::path soundResource(const std::string& name);

  // Copies the message sound into the user's sounds folder when it is
  // missing or different there; off the main thread, failures ignored.
  void installSound();
  // Removes icon files left by an earlier run.
  void removeStaleIcons();
  // Reads the permission and hands it to push registration.
  void permissionAtLaunch();

  // For other subsystems: clicks of their notifications, keyed by identifier,
  // and the sound that goes with each notification.
  std::map<std::string, std::function<void()>> localClicks;
  void messageSound();
  void post(Native notification);

  // The delivered call notifications of `callId` are withdrawn.
  void removeCallNotifications(const std::string& callId);

  // The bridge's commands.
  void permissionForPage(std::function<void(std::string)> reply) override;
  void requestPermission(std::function<void(std::string)> reply) override;
  void show(const std::string& id, const std::string& title, const std::string& body, const std::string& icon,
            const std::string& deepLink, const std::string& workspaceId) override;
  void close(const std::string& id) override;
  void signedIn(bool signedIn) override;

  // A click on a notification, as the notification centre reports it.
  void clicked(const std::string& identifier, const std::string& payload);

 private:
  struct Delivered {
    std::string category;
    std::string callId;
    std::optional<std::filesystem::path> iconFile;
  };
  Task<void> showPage(std::string identifier, std::string title, std::string body, std::string icon,
                      std::string payload, unsigned long generation);
  void record(const std::string& identifier, Delivered delivered);
  Task<std::optional<std::filesystem::path>> iconFile(std::string icon);
  void forget(const std::string& identifier);
  void askIfUndecided(const std::string& permission);
  void deliverToPage(const nlohmann::json& message);

  Setup setup_;
  std::unique_ptr<platform::Sound> messageSound_;
  bool messageSoundLoaded_ = false;
  std::map<std::string, Delivered> delivered_;
  // Identifiers of delivered notifications with an icon file, oldest first.
  // The desktop does not say when a notification is dismissed, so past
  // `kKeptIcons` the oldest file goes: icon files never pile up.
  std::vector<std::string> withIcons_;
  static constexpr size_t kKeptIcons = 32;
  // Page notifications being built, by identifier, with the show that
  // started them; a close or a newer show takes the entry away, so the
  // older one is not posted after all.
  struct Building {
    unsigned long generation;
    TaskHandle task;
  };
  std::map<std::string, Building> building_;
  unsigned long generation_ = 0;
  TaskScope tasks_;
  // Last, so it goes first.
  WeakFactory<Notifications> weak_{this};
};

}  // namespace veltrane
