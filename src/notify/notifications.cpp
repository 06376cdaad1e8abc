/*
 * Turns the page's notification commands and native callers' notifications into desktop
 * notifications, and routes clicks back to the main page or to a native click action. A page show
 * spawns a task that first builds an icon file off the main thread, then posts only if its
 * building_ entry still carries the same generation; close, post and newer shows take that entry
 * away. delivered_ keeps only notifications with an icon file or a call category, so forget can
 * delete icon files and removeCallNotifications can find calls. The permission flow sets askedKey
 * so the automatic question at sign-in is asked at most once, and a grant is passed on to push
 * registration.
 */
#include "notify/notifications.h"

#include <glib.h>
#include <unistd.h>

#include <system_error>

#include <nlohmann/json.hpp>

#include "notify/push_registration.h"
#include "runtime/awaitables.h"
#include "runtime/cancel.h"
#include "runtime/files.h"
#include "runtime/http_client.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"
#include "runtime/thread_pool.h"
#include "runtime/url.h"

namespace veltrane {
namespace {

using nlohmann::json;

// Standard Base64 with its padding and nothing else: no whitespace, no
// other characters, no missing padding.
std::optional<std::string> strictBase64(const std::string& text) {
  // A length that is not a multiple of four cannot be padded Base64, so it fails before any
  // character is looked at.
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      // '=' may sit only in the last two places: in "QQ==" both pass, while "Q=Q=" fails at index
      // 1.
      if (i + 2 < text.size()) return std::nullopt;
      ++padding;
      continue;
    }
    // Once padding has begun, any further non-'=' character fails, as does anything outside the
    // standard alphabet.
    if (padding || !(g_ascii_isalnum(c) || c == '+' || c == '/')) return std::nullopt;
  }
  gsize length = 0;
  g_autofree guchar* bytes = g_base64_decode(text.c_str(), &length);
  std::string out(reinterpret_cast<const char*>(bytes), length);
  return out;
}

// Deletion runs on the utility pool so the main thread never waits on the disk; a missing file or
// a failure is ignored.
void removeQuietly(const std::filesystem::path& file) {
  utilityPool().post([file] {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  });
}

}  // namespace

Notifications::Notifications(Setup setup) : setup_(std::move(setup)) {
  VELTRANE_ASSERT_MAIN_THREAD();
  // The handler checks the weak reference, so a click reported after destruction reaches nothing.
  setup_.center->onClick([this, alive = weak_.weak()](const std::string& id, const std::string& payload) {
    if (alive) clicked(id, payload);
  });
}

Notifications::~Notifications() {
  weak_.invalidate();
  // Cancelling each build task makes it stop at its cancellation check without posting; the
  // centre's click handler is unregistered last.
  for (auto& [_, building] : building_) building.task.cancel();
  setup_.center->onClick(nullptr);
}

std::string Notifications::identifier(const std::string& pageId) {
  // Identifiers stay at most 64 bytes: a 64-byte id comes back unchanged, while a 65-byte one
  // becomes its 64-character SHA-256 hex digest.
  if (pageId.size() <= 64) return pageId;
  g_autofree gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(pageId.data()),
                                              pageId.size());
  std::string hex(digest);
  return hex;
}

std::string Notifications::imageType(const std::string& data) {
  // Only the leading bytes decide; an empty result makes iconFile convert the picture to PNG.
  if (data.starts_with("\x89PNG")) return "png";
  if (data.starts_with("\xFF\xD8\xFF")) return "jpg";
  if (data.starts_with("GIF8")) return "gif";
  return {};
}

std::filesystem::path Notifications::soundResource(const std::string& name) {
  std::error_code error;
  // For a program at prefix/bin/name, the installed sound is looked for under
  // prefix/share/veltrane/sounds.
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    auto installed = program.parent_path().parent_path() / "share" / "veltrane" / "sounds" / name;
    if (std::filesystem::exists(installed, error)) return installed;
  }
  return std::filesystem::path(VELTRANE_RESOURCES_DIR) / "sounds" / name;
}

void Notifications::installSound() {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto resource = setup_.messageSoundResource;
  auto destination = setup_.soundsFolder / messageSoundName;
  utilityPool().post([resource, destination] {
    auto bytes = readFile(resource);
    if (!bytes) return;
    // An unreadable resource leaves the folder alone, and an identical copy already in place is
    // not rewritten.
    if (readFile(destination) == bytes) return;
    // Each step goes on when the one before it failed, as a stale file in
    // the way must not keep the new one out.
    makeFolders(destination.parent_path(), 0700);
    std::error_code ignored;
    std::filesystem::remove(destination, ignored);
    writeFileAtomically(destination, *bytes, 0644);
  });
}

void Notifications::removeStaleIcons() {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto folder = setup_.iconFolder;
  utilityPool().post([folder] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
}

void Notifications::permissionAtLaunch() {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto* push = setup_.push;
  auto alive = weak_.weak();
  setup_.center->permission([push, alive](std::string permission) {
    if (alive && push) push->permissionKnown(permission);
  });
}

void Notifications::messageSound() {
  VELTRANE_ASSERT_MAIN_THREAD();
  // The player is opened once; if opening fails, messageSound_ stays empty and later calls play
  // nothing rather than trying again.
  if (!messageSoundLoaded_) {
    messageSoundLoaded_ = true;
    messageSound_ = setup_.sounds->open(setup_.messageSoundResource.string(), false);
  }
  if (messageSound_) messageSound_->play();
}

void Notifications::post(Native notification) {
  VELTRANE_ASSERT_MAIN_THREAD();
  // Forgetting the old record deletes its icon file, and dropping the building_ entry makes a page
  // show of the same identifier that is still making its icon find itself replaced and post
  // nothing.
  forget(notification.identifier);
  building_.erase(notification.identifier);
  if (notification.click) localClicks[notification.identifier] = std::move(notification.click);
  record(notification.identifier, {notification.category, notification.callId, std::nullopt});
  // A native notification goes out with no icon and an empty payload, so clicked relies on
  // localClicks for it.
  setup_.center->post({notification.identifier, notification.title, notification.body, std::nullopt, ""});
  messageSound();
}

void Notifications::removeCallNotifications(const std::string& callId) {
  VELTRANE_ASSERT_MAIN_THREAD();
  // Identifiers are gathered before withdrawing because forget erases from delivered_, which would
  // break a loop over it.
  std::vector<std::string> calls;
  // A call record without a callId is matched by its identifier instead.
  for (const auto& [id, record] : delivered_)
    if (record.category == callCategory && (record.callId.empty() ? id : record.callId) == callId) calls.push_back(id);
  for (const auto& id : calls) {
    setup_.center->withdraw(id);
    forget(id);
  }
}

void Notifications::permissionForPage(std::function<void(std::string)> reply) {
  VELTRANE_ASSERT_MAIN_THREAD();
  setup_.center->permission(std::move(reply));
}

void Notifications::requestPermission(std::function<void(std::string)> reply) {
  VELTRANE_ASSERT_MAIN_THREAD();
  // Setting askedKey here keeps signedIn from asking again once the page has asked.
  if (setup_.defaults) setup_.defaults->setBool(askedKey, true);
  auto alive = weak_.weak();
  // The answer passed to this callback is not used; the permission is read afresh so the page gets
  // the centre's current state.
  setup_.center->requestPermission([this, alive, reply = std::move(reply)](std::string) {
    // Even when the object is gone, the page still gets a reply, reporting "default".
    if (!alive) return reply("default");
    setup_.center->permission([this, alive, reply](std::string permission) {
      if (alive && permission == "granted") permissionAtLaunch();
      reply(permission);
    });
  });
}

void Notifications::show(const std::string& id, const std::string& title, const std::string& body,
                         const std::string& icon, const std::string& deepLink, const std::string& workspaceId) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (id.empty()) return;
  std::string ident = identifier(id);
  json payload = {{"pageId", id}, {"deepLink", deepLink}, {"workspaceId", workspaceId}};
  // Each show takes a fresh generation, so two shows of one identifier, say generations 4 and 5,
  // are told apart: only the task holding 5 can post.
  unsigned long generation = ++generation_;
  // A newer show of the same identifier wins. The older task runs to its
  // end, where it finds itself replaced and removes its icon file.
  // The task starts once this call has returned, so its entry is in place.
  building_[ident] = {generation, tasks_.spawn(showPage(ident, title, body, icon, payload.dump(), generation))};
}

Task<void> Notifications::showPage(std::string ident, std::string title, std::string body, std::string icon,
                                   std::string payload, unsigned long generation) {
  // Taken before the first suspension so the checks after it can tell whether the object survived.
  auto alive = weak_.weak();
  std::optional<std::filesystem::path> file;
  try {
    file = co_await iconFile(icon);
    // Making the icon runs to its end even when the task is cancelled
    // meanwhile (at quit, every task is): a cancelled show posts nothing.
    co_await checkCancellation();
  } catch (const Cancelled&) {
    // An icon finished before the cancellation was noticed is deleted rather than left in the
    // folder.
    if (file) removeQuietly(*file);
    co_return;
  }
  if (!alive) {
    if (file) removeQuietly(*file);
    co_return;
  }
  auto it = building_.find(ident);
  if (it == building_.end() || it->second.generation != generation) {
    // Closed or replaced while its icon was being made.
    if (file) removeQuietly(*file);
    co_return;
  }
  // The entry goes first so a later close or show no longer finds this build; the old record and
  // its icon go, and any native click action for the identifier is dropped so a click routes
  // through the payload.
  building_.erase(it);
  forget(ident);
  localClicks.erase(ident);
  record(ident, {"", "", file});
  setup_.center->post({ident, title, body, file ? std::optional(file->string()) : std::nullopt, payload});
  messageSound();
}

Task<std::optional<std::filesystem::path>> Notifications::iconFile(std::string icon) {
  // Taken now: the object may be gone by the time a download ends.
  auto* center = setup_.center;
  auto* http = setup_.http;
  auto folder = setup_.iconFolder;
  double timeout = setup_.iconTimeoutSeconds;
  std::optional<std::string> data;
  // A data address without ';base64' just before its comma yields no icon.
  if (icon.starts_with("data:") && icon.find(',') != std::string::npos) {
    size_t comma = icon.find(',');
    if (!std::string_view(icon).substr(0, comma).ends_with(";base64")) co_return std::nullopt;
    // Decoding runs off the main thread; text that fails the strict check gives no data and so no
    // icon.
    auto decoding = inBackground([text = icon.substr(comma + 1)] { return strictBase64(text); });
    data = co_await decoding;
  } else {
    auto url = Url::parse(icon);
    // Only https addresses are fetched, and only when an HTTP client was given.
    if (!url || url->scheme != "https" || !http) co_return std::nullopt;
    HttpRequest request;
    request.url = icon;
    request.timeoutSeconds = timeout;
    // Only HttpError is caught here; a cancellation goes on to showPage.
    try {
      auto response = co_await http->send(std::move(request));
      data = std::move(response.body);
    } catch (const HttpError& e) {
      // Shown without the picture; why it is missing goes to the log.
      log::info(std::string("Veltrane could not fetch a notification's picture: ") + e.what());
      co_return std::nullopt;
    }
  }
  if (!data) co_return std::nullopt;
  auto writing = inBackground([center, folder, bytes = std::move(*data)]() -> std::optional<std::filesystem::path> {
    std::string type = imageType(bytes);
    std::optional<std::string> image = bytes;
    // Bytes of an unknown type are handed to the centre to convert and stored as png; a failed
    // conversion gives no icon.
    if (type.empty()) {
      image = center->convertToPng(bytes);
      type = "png";
    }
    if (!image || !makeFolders(folder, 0700)) return std::nullopt;
    // A random name keeps files of repeated shows of one identifier apart; the folder is made 0700
    // and each file 0600.
    auto file = folder / (randomUUID() + "." + type);
    if (!writeFileAtomically(file, *image, 0600)) return std::nullopt;
    return file;
  });
  co_return co_await writing;
}

void Notifications::record(const std::string& ident, Delivered delivered) {
  bool icon = delivered.iconFile.has_value();
  // Only what must be undone later is kept: icon files and call notifications.
  if (!icon && delivered.category.empty()) return;
  delivered_[ident] = std::move(delivered);
  if (!icon) return;
  // Both callers forget the identifier first, so it is never in withIcons_ twice.
  withIcons_.push_back(ident);
  // With kKeptIcons at 32, the 33rd icon notification deletes the first one's file; its record
  // stays without an iconFile, so a later forget deletes nothing twice.
  if (withIcons_.size() > kKeptIcons) {
    std::string oldest = withIcons_.front();
    withIcons_.erase(withIcons_.begin());
    if (auto it = delivered_.find(oldest); it != delivered_.end() && it->second.iconFile) {
      removeQuietly(*it->second.iconFile);
      it->second.iconFile.reset();
    }
  }
}

void Notifications::close(const std::string& id) {
  VELTRANE_ASSERT_MAIN_THREAD();
  std::string ident = identifier(id);
  // Dropping the building_ entry stops a show still making its icon from posting; withdraw and
  // forget handle one already posted, deleting its icon file.
  building_.erase(ident);
  setup_.center->withdraw(ident);
  forget(ident);
}

void Notifications::forget(const std::string& ident) {
  auto it = delivered_.find(ident);
  // Unknown identifiers are ignored, so forgetting twice does nothing more.
  if (it == delivered_.end()) return;
  if (it->second.iconFile) {
    removeQuietly(*it->second.iconFile);
    std::erase(withIcons_, ident);
  }
  delivered_.erase(it);
}

void Notifications::signedIn(bool signedIn) {
  VELTRANE_ASSERT_MAIN_THREAD();
  // Push registration learns every report; only a sign-in goes on to the permission question.
  if (setup_.push) setup_.push->setSignedIn(signedIn);
  if (!signedIn) return;
  if (setup_.defaults && setup_.defaults->boolean(askedKey).value_or(false)) return;
  auto alive = weak_.weak();
  setup_.center->permission([this, alive](std::string permission) {
    if (alive) askIfUndecided(permission);
  });
}

void Notifications::askIfUndecided(const std::string& permission) {
  if (permission != "default") return;
  // Asked at most once per installation, even when two reports race here.
  if (setup_.defaults) {
    // The key is read again because two permission reads started by quick successive sign-ins can
    // both reach this point before either has set it.
    if (setup_.defaults->boolean(askedKey).value_or(false)) return;
    setup_.defaults->setBool(askedKey, true);
  }
  auto alive = weak_.weak();
  // The request's own answer is ignored and the permission read again; the page is told it changed
  // whatever the outcome.
  setup_.center->requestPermission([this, alive](std::string) {
    if (!alive) return;
    setup_.center->permission([this, alive](std::string now) {
      if (!alive) return;
      if (now == "granted") permissionAtLaunch();
      deliverToPage(json{{"type", "permissionChanged"}});
    });
  });
}

void Notifications::deliverToPage(const json& message) {
  // Uses only a main page already made, so with no page the message is dropped rather than a
  // window being created.
  if (auto* main = setup_.existingMainWindow ? setup_.existingMainWindow() : nullptr) main->deliverToPage(message);
}

void Notifications::clicked(const std::string& ident, const std::string& payload) {
  VELTRANE_ASSERT_MAIN_THREAD();
  // The click ends the notification's record here, deleting its icon file.
  forget(ident);
  // A native notification's action runs after the main window is shown, and only once, as its
  // entry is removed.
  if (auto local = localClicks.find(ident); local != localClicks.end()) {
    auto action = std::move(local->second);
    localClicks.erase(local);
    setup_.mainWindow().show();
    if (action) action();
    return;
  }
  // Parsed without exceptions: a malformed or empty payload becomes a discarded value, every field
  // reads as empty, and the click just shows the window.
  json info = json::parse(payload, nullptr, false);
  auto field = [&info](const char* key) {
    auto it = info.is_object() ? info.find(key) : info.end();
    return it != info.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string deepLink = field("deepLink"), workspaceId = field("workspaceId"), pageId = field("pageId");
  // Without a pageId the identifier is sent instead; for ids over 64 bytes that is the hash, not
  // the page's id.
  if (pageId.empty()) pageId = ident;
  auto& main = setup_.mainWindow();
  // Only a site path starting with '/' is followed; an empty deepLink or a full address just
  // brings the window forward.
  if (!deepLink.starts_with("/")) {
    main.show();
    return;
  }
  // A loaded page handles the click itself; otherwise the window opens at the path, with the
  // workspace only when one was given.
  if (main.pageReady()) {
    main.deliverToPage(
        json{{"type", "notificationClick"}, {"id", pageId}, {"deepLink", deepLink}, {"workspaceId", workspaceId}});
    main.show();
  } else {
    main.open(deepLink, workspaceId.empty() ? std::nullopt : std::optional(workspaceId));
  }
}

}  // namespace veltrane
