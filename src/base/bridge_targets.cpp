/*
 * Gives the default bridge targets their nothing-to-offer answers and parses the page's chat
 * place. Replies are posted to the main loop rather than called directly, so a caller gets its
 * answer after its own call returns, never during it.
 */
#include "base/bridge_targets.h"

#include <glib.h>

#include <nlohmann/json.hpp>

#include "runtime/main_loop.h"

namespace veltrane {

// With no notification service there is no decision yet.
void NotificationsTarget::permissionForPage(std::function<void(std::string)> reply) {
  // "default" is the answer while no decision exists.
  postToMain([reply = std::move(reply)] { reply("default"); });
}

void NotificationsTarget::requestPermission(std::function<void(std::string)> reply) {
  // Asking no one, a request answers just as the check does.
  permissionForPage(std::move(reply));
}

void GoogleSignInTarget::start(std::function<void(nlohmann::json)> reply) {
  // Always the failure object, so the page shows its retry message.
  postToMain([reply = std::move(reply)] {
    reply(nlohmann::json{{"status", "error"}, {"message", "Failed to sign in. Please try again."}});
  });
}

std::optional<ChatPlace> ChatPlace::fromPayload(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  bool usable = true;
  // A missing key gives no value and still leaves the place usable; a present but bad one makes
  // the whole place unusable.
  auto take = [&](const char* key) -> std::optional<std::string> {
    auto it = payload.find(key);
    if (it == payload.end()) return std::nullopt;
    const std::string* text = it->get_ptr<const std::string*>();
    // The value must be a string: non-empty, valid UTF-8, and at most 200 code points. For
    // example, 201 characters are rejected.
    bool good = text && !text->empty() && g_utf8_validate(text->c_str(), static_cast<gssize>(text->size()), nullptr) &&
                g_utf8_strlen(text->c_str(), static_cast<gssize>(text->size())) <= 200;
    // When the value is already bad, the loop starts on "" and does nothing. Otherwise each code
    // point must be a letter, a digit, "-" or "_"; g_unichar_isalnum also accepts non-ASCII
    // letters.
    for (const char* p = good ? text->c_str() : ""; *p && good; p = g_utf8_next_char(p)) {
      gunichar c = g_utf8_get_char(p);
      good = g_unichar_isalnum(c) || c == '-' || c == '_';
    }
    if (!good) {
      usable = false;
      return std::nullopt;
    }
    return *text;
  };
  ChatPlace place{take("conversationId"), take("threadMessageId"), take("ticketId"), take("workerActorId")};
  // A thread message or a worker alone is not a place: a conversation or a ticket is required.
  if (!usable || (!place.conversationId && !place.ticketId)) return std::nullopt;
  return place;
}

std::optional<nlohmann::json> ModelMenuTarget::modelChoice(const ChatPlace&) { return std::nullopt; }
std::optional<nlohmann::json> ModelMenuTarget::menuOptions(const ChatPlace&) { return std::nullopt; }
std::optional<nlohmann::json> ModelMenuTarget::chooseOption(const ChatPlace&, const std::optional<std::string>&,
                                                            const std::optional<std::string>&) {
  return std::nullopt;
}

// No menu to show: it closes at once with no pick.
void ModelMenuTarget::openMenu(const ChatPlace&, platform::WebView&, PageRect,
                               std::function<void(std::optional<nlohmann::json>)> reply) {
  // Posted rather than called, so the empty pick arrives after openMenu has returned.
  postToMain([reply = std::move(reply)] { reply(std::nullopt); });
}

}  // namespace veltrane
