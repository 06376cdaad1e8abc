#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/web_window.h"
#include "runtime/owned_fd.h"
#include "runtime/weak_factory.h"

namespace veltrane {

class SiteServices;

// Every download of every web view goes straight into the Downloads folder
// without asking, under a name of its own: the file is made here, before
// the engine writes, so neither another download nor another program can
// take the name in between, and nothing that was there before is ever
// written over or removed. A finished file is marked with where it came
// from, listed among recent files and named in the window's notice; a
// failure other than a cancellation is shown in an alert.
class Downloads final : public platform::DownloadDelegate {
 public:
  // The file made for a download, held open while the download runs: the
  // open descriptor keeps its inode from being reused, so the file at the
  // path is known to be this one only while they match.
  class HeldFile {
   public:
    explicit HeldFile(OwnedFd fd) : fd_(std::move(fd)) {}
    bool isAt(const std::filesystem::path& path) const;

   private:
    OwnedFd fd_;
  };
  struct Entry {
    std::optional<std::filesystem::path> path;  // none until the file is made
    platform::WebView* view = nullptr;
    std::string sourceURL;
    std::shared_ptr<HeldFile> file;
  };

  // The application's goes into defaultFolder(). `site` names a finished
  // file in its window's notice (or the main window's) and shows the alerts.
  Downloads(std::filesystem::path folder, SiteServices& site);

  // The XDG Downloads folder, else "Downloads" in the home folder.
  static std::filesystem::path defaultFolder();
  // "/" and ":" become "-"; an empty name or one starting with "." gets "download" in front.
  static std::string cleanedName(const std::string& suggested);
  // The name for the `n`th try (from 1): "report.pdf", "report 2.pdf", ...
  static std::string numberedName(const std::string& cleaned, int n);
  // Makes a new empty file for the download in `folder`, with the first
  // numbered name that neither exists nor is `taken`; none when no file can
  // be made. Runs off the main loop.
  struct Reserved {
    std::filesystem::path path;
    std::shared_ptr<HeldFile> file;
  };
  static std::optional<Reserved> reserve(const std::filesystem::path& folder, const std::string& cleaned,
                                         const std::set<std::string>& taken);

  // Downloads in flight; any entry means a download is still open.
  const std::map<std::uint64_t, Entry>& destinations() const { return destinations_; }

  void decideDestination(const platform::DownloadInfo& download,
                         std::function<void(std::optional<std::string>)> choose) override;
  void didFinish(std::uint64_t id) override;
  void didFail(std::uint64_t id, bool cancelled, const std::string& message) override;

 private:
  std::filesystem::path folder_;
  SiteServices& site_;
  std::map<std::uint64_t, Entry> destinations_;
  // Last, so it goes first.
  WeakFactory<Downloads> weak_{this};
};

}  // namespace veltrane
