#include "app/command_line.h"

#include <algorithm>

namespace veltrane {

std::optional<std::string> terminalAnswer(const std::vector<std::string>& arguments, const AppIdentity& identity) {
  auto has = [&](const char* wanted) {
    return arguments.size() > 1 && std::find(arguments.begin() + 1, arguments.end(), wanted) != arguments.end();
  };
  std::string program = arguments.empty() ? "veltrane" : arguments.front();
  if (auto slash = program.rfind('/'); slash != std::string::npos) program = program.substr(slash + 1);
  if (has("--help") || has("-h")) {
    return "Usage: " + program + " [OPTION…] [ai.veltrane.app://…]\n" +
           identity.name() + " on your desktop. A link of the application's own scheme opens in the running\n"
           "application (which starts if it is not running).\n"
           "\n"
           "Options:\n"
           "  -h, --help         show this help and exit\n"
           "      --version      show the version and exit\n"
           "      --check-updater\n"
           "                     say whether the updater can start, and exit\n"
           "      --login-item   start with the window hidden, as at login\n";
  }
  if (has("--version")) return identity.name() + " " + identity.version() + "\n";
  return std::nullopt;
}

}  // namespace veltrane
