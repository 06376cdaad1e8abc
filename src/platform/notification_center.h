#pragma once

#include <functional>
#include <optional>
#include <string>

namespace veltrane::platform {

// One desktop notification. `identifier` names it: posting again with the
// same identifier replaces it, withdrawing removes it. `clickPayload` comes
// back untouched when the person clicks it.
struct DesktopNotification {
  std::string identifier;
  std::string title;
  std::string body;
  // A PNG, JPEG or GIF file the service shows as the notification's image.
  std::optional<std::string> iconFile;
  std::string clickPayload;
};

// The desktop's notification service, on the main thread.
class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  // A click on a posted notification (its default action): the identifier
  // and the payload it was posted with. One handler.
  virtual void onClick(std::function<void(const std::string& identifier, const std::string& payload)> handler) = 0;
  virtual void post(const DesktopNotification& notification) = 0;
  virtual void withdraw(const std::string& identifier) = 0;
  // "granted", "denied" or "default", answered once, later, on the main loop.
  virtual void permission(std::function<void(std::string)> reply) = 0;
  // Asks the person where the desktop has such a question; then answers as `permission`.
  virtual void requestPermission(std::function<void(std::string)> reply) = 0;
  // An image of another type re-encoded as PNG; none when it cannot be
  // decoded. Safe on any thread.
  virtual std::optional<std::string> convertToPng(const std::string& image) = 0;
};

}  // namespace veltrane::platform
