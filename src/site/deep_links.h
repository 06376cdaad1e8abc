#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veltrane {

class GoogleSignInTarget;
class MainWindowController;

// Addresses of the application's own scheme, "ai.veltrane.app", reach the
// running program through the desktop's scheme handler. "open" links name a
// place on the site, which the main window shows; the sign-in's callback
// goes to the Google sign-in.
class DeepLinks {
 public:
  static constexpr const char* kScheme = "ai.veltrane.app";

  // The site path an "open" link names, when it is one that may be opened:
  // the scheme exactly as written, the host "open", and the first "path"
  // query item, decoded, naming a place on the site itself.
  static std::optional<std::string> openPath(const std::string& url);
  // Hands an "open" link's path to the main window; anything else is dropped
  // without a word.
  static void handle(const std::string& url, const std::function<MainWindowController&()>& mainWindow);
  // Every address of the scheme: "open" links here, the rest to `signIn`.
  static void route(const std::string& url, const std::function<MainWindowController&()>& mainWindow,
                    GoogleSignInTarget& signIn);

  // The query items of an address of the scheme, names and values decoded
  // ("+" stays "+"); an item without "=" has no value. None when the
  // address is not of the scheme or an escape is broken.
  struct QueryItem {
    std::string name;
    std::optional<std::string> value;
  };
  struct Parts {
    std::string host;
    std::string path;
    std::vector<QueryItem> query;
  };
  static std::optional<Parts> parse(const std::string& url);
};

}  // namespace veltrane
