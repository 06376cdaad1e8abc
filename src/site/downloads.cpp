#include "site/downloads.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/log.h"
#include "runtime/thread_pool.h"
#include "runtime/main_loop.h"
#include "site/main_window_controller.h"
#include "site/site_services.h"
#include "site/site_window.h"

namespace veltrane {
namespace {

// More tries than this means something else is wrong with the folder.
constexpr int kMostTries = 10000;

// Removes the download's own file, when the file at the path is still it;
// off the main loop, and the descriptor closes after the look.
void removeIfOwn(std::filesystem::path path, std::shared_ptr<Downloads::HeldFile> file) {
  utilityPool().post([path = std::move(path), file = std::move(file)]() mutable {
    if (file && file->isAt(path)) ::unlink(path.c_str());
    file.reset();
  });
}

// Closes the descriptor off the main loop.
void release(std::shared_ptr<Downloads::HeldFile> file) {
  utilityPool().post([file = std::move(file)]() mutable { file.reset(); });
}

}  // namespace

bool Downloads::HeldFile::isAt(const std::filesystem::path& path) const {
  struct stat held{}, there{};
  return fd_ && ::fstat(fd_.get(), &held) == 0 && ::lstat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
         held.st_ino == there.st_ino;
}

Downloads::Downloads(std::filesystem::path folder, SiteServices& site) : folder_(std::move(folder)), site_(site) {}

std::filesystem::path Downloads::defaultFolder() {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); special && *special)
    return special;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

std::string Downloads::cleanedName(const std::string& suggested) {
  std::string name = suggested;
  for (auto& c : name)
    if (c == '/' || c == ':') c = '-';
  // A name of the engine's that is not text is not a name to show.
  if (!g_utf8_validate(name.c_str(), static_cast<gssize>(name.size()), nullptr) ||
      name.find('\0') != std::string::npos)
    name.clear();
  if (name.empty() || name.starts_with(".")) name = "download" + name;
  return name;
}

std::string Downloads::numberedName(const std::string& cleaned, int n) {
  if (n <= 1) return cleaned;
  auto dot = cleaned.rfind('.');
  // The extension is what follows the last dot, when that dot is not the first character.
  if (dot == std::string::npos || dot == 0 || dot + 1 == cleaned.size())
    return cleaned + " " + std::to_string(n);
  return cleaned.substr(0, dot) + " " + std::to_string(n) + cleaned.substr(dot);
}

std::optional<Downloads::Reserved> Downloads::reserve(const std::filesystem::path& folder, const std::string& cleaned,
                                                      const std::set<std::string>& taken) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  for (int n = 1; n <= kMostTries; ++n) {
    std::filesystem::path candidate = folder / numberedName(cleaned, n);
    if (taken.count(candidate.string())) continue;
    // O_EXCL: made here and now, or taken by someone else.
    OwnedFd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) {
      if (errno == EEXIST) continue;
      // A name too long for the file system gets no shorter by numbering.
      return std::nullopt;
    }
    return Reserved{candidate, std::make_shared<HeldFile>(std::move(fd))};
  }
  return std::nullopt;
}

void Downloads::decideDestination(const platform::DownloadInfo& download,
                                  std::function<void(std::optional<std::string>)> choose) {
  VELTRANE_ASSERT_MAIN_THREAD();
  Entry entry;
  entry.view = download.view;
  entry.sourceURL = download.sourceURL;
  destinations_[download.id] = entry;
  std::set<std::string> taken;
  for (const auto& [id, other] : destinations_)
    if (other.path) taken.insert(other.path->string());
  std::string cleaned = cleanedName(download.suggestedName);
  auto alive = weak_.weak();
  auto id = download.id;
  auto folder = folder_;
  utilityPool().post([this, alive, id, folder, cleaned, taken, choose] {
    auto reserved = reserve(folder, cleaned, taken);
    postToMain([this, alive, id, reserved, cleaned, choose] {
      if (!alive) return choose(std::nullopt);
      auto it = destinations_.find(id);
      if (it != destinations_.end() && !reserved) {
        // No file could be made: the person hears of it, and the engine
        // writes nowhere else.
        destinations_.erase(it);
        site_.desktop().showAlert("Couldn't download " + cleaned,
                                  "The file could not be made in " + folder_.string() + ".");
        return choose(std::nullopt);
      }
      if (it == destinations_.end() || !reserved) {
        // Gone meanwhile (cancelled).
        if (reserved) removeIfOwn(reserved->path, reserved->file);
        return choose(std::nullopt);
      }
      it->second.path = reserved->path;
      it->second.file = reserved->file;
      choose(reserved->path.string());
    });
  });
}

void Downloads::didFinish(std::uint64_t id) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto it = destinations_.find(id);
  if (it == destinations_.end()) return;
  Entry entry = it->second;
  destinations_.erase(it);
  if (entry.file) release(std::move(entry.file));
  if (!entry.path) return;
  std::string path = entry.path->string();
  // Where the file came from, as the desktop's file managers read it; a file
  // system without user attributes is passed over.
  if (!entry.sourceURL.empty()) {
    std::string origin = entry.sourceURL;
    utilityPool().post([path, origin] {
      ::setxattr(path.c_str(), "user.xdg.origin.url", origin.data(), origin.size(), 0);
    });
  }
  site_.desktop().addToRecentFiles(path);
  SiteWindow* target = entry.view ? site_.owning(*entry.view) : nullptr;
  if (!target || !target->window().isVisible()) target = site_.mainWindow();
  if (target && target->window().isVisible()) target->showDownloadNotice(path);
}

void Downloads::didFail(std::uint64_t id, bool cancelled, const std::string& message) {
  VELTRANE_ASSERT_MAIN_THREAD();
  std::optional<Entry> entry;
  if (auto it = destinations_.find(id); it != destinations_.end()) {
    entry = it->second;
    destinations_.erase(it);
  }
  // The file made for this download goes; any other file stays, whatever
  // the engine tried.
  if (entry && entry->path) removeIfOwn(*entry->path, std::move(entry->file));
  if (cancelled) return;
  std::string name = entry && entry->path ? entry->path->filename().string() : "the file";
  site_.desktop().showAlert("Couldn't download " + name, message);
}

}  // namespace veltrane
