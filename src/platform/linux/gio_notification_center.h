#pragma once

#include "platform/notification_center.h"

typedef struct _GApplication GApplication;

namespace veltrane::platform::linux_gtk {

// Desktop notifications as GNotification sent through the application, which
// GLib hands to the notification portal, org.gtk.Notifications or
// org.freedesktop.Notifications, whichever the session has (the
// GNOTIFICATION_BACKEND variable picks one by name). A click comes back as
// the application action "notification-click" with the identifier and the
// payload. The application must be registered on the session bus.
class GioNotificationCenter final : public NotificationCenter {
 public:
  // `application`: the registered application; none uses the default one.
  explicit GioNotificationCenter(GApplication* application = nullptr);
  ~GioNotificationCenter() override;

  void onClick(std::function<void(const std::string&, const std::string&)> handler) override;
  void post(const DesktopNotification& notification) override;
  void withdraw(const std::string& identifier) override;
  // "granted" when a notification service is running or can be started on
  // the session bus, "denied" when none can show anything.
  void permission(std::function<void(std::string)> reply) override;
  // The desktop asks nothing: the same answer.
  void requestPermission(std::function<void(std::string)> reply) override;
  std::optional<std::string> convertToPng(const std::string& image) override;

 private:
  GApplication* application() const;
  void ensureAction();

  GApplication* application_ = nullptr;
  std::function<void(const std::string&, const std::string&)> onClick_;
  bool actionAdded_ = false;
};

}  // namespace veltrane::platform::linux_gtk
