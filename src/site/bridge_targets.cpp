#include "site/bridge_targets.h"

#include "runtime/main_loop.h"

namespace veltrane {

// With no notification service there is no decision yet.
void NotificationsTarget::permissionForPage(std::function<void(std::string)> reply) {
  postToMain([reply = std::move(reply)] { reply("default"); });
}

void NotificationsTarget::requestPermission(std::function<void(std::string)> reply) {
  permissionForPage(std::move(reply));
}

void GoogleSignInTarget::start(std::function<void(nlohmann::json)> reply) {
  postToMain([reply = std::move(reply)] {
    reply(nlohmann::json{{"status", "error"}, {"message", "Failed to sign in. Please try again."}});
  });
}

// No menu to show: it closes at once with no pick.
void ModelMenuTarget::openMenu(const nlohmann::json&, platform::WebView&, PageRect,
                               std::function<void(std::optional<nlohmann::json>)> reply) {
  postToMain([reply = std::move(reply)] { reply(std::nullopt); });
}

}  // namespace veltrane
