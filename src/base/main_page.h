#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace veltrane {

// The main window's page as the features beside the site reach it
// (notifications, calls): shown, asked whether its page has loaded, sent to
// a site path, handed a message. The site's main window is the real one.
class MainPage {
 public:
  virtual ~MainPage() = default;
  virtual void show() = 0;
  virtual bool pageReady() const = 0;
  virtual void open(const std::string& path, const std::optional<std::string>& workspaceId) = 0;
  // Hands `message` to the page's bridge.
  virtual void deliverToPage(const nlohmann::json& message) = 0;
};

// The main page, made on first use.
using MainPageAccess = std::function<MainPage&()>;
// The main page if one has been made; never makes one.
using ExistingMainPage = std::function<MainPage*()>;

}  // namespace veltrane
