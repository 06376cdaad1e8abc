/*
 * Checks the program's arguments before the application starts: usageError reports the first
 * option it does not know, and terminalAnswer builds the help or version text. Both skip the first
 * argument, which is the program path, and stop at "--". programName reduces that path to its last
 * part for both messages.
 */
#include "app/command_line.h"

#include <algorithm>
#include <set>

#include "base/launch_arguments.h"

namespace veltrane {

namespace {

// With no arguments the name is "veltrane"; "/usr/bin/veltrane" gives "veltrane".
std::string programName(const std::vector<std::string>& arguments) {
  std::string program = arguments.empty() ? "veltrane" : arguments.front();
  if (auto slash = program.rfind('/'); slash != std::string::npos) program = program.substr(slash + 1);
  return program;
}

}  // namespace

std::optional<std::string> usageError(const std::vector<std::string>& arguments) {
  static const std::set<std::string> known = {"-h", "--help", "--version", "--check-updater", kLoginItemArgument};
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // What follows "--" are links, whatever they look like; "-" alone is not an option.
    if (argument == "--") break;
    // Skips links, plain words and one-character arguments.
    if (argument.size() < 2 || argument[0] != '-') continue;
    // Help or the version asked for first is answered, as the option parser does.
    if (argument == "-h" || argument == "--help" || argument == "--version") return std::nullopt;
    if (known.count(argument)) continue;
    std::string program = programName(arguments);
    return program + ": Unknown option " + argument + "\nRun '" + program +
           " --help' to see a full list of available command line options.\n";
  }
  return std::nullopt;
}

std::optional<std::string> terminalAnswer(const std::vector<std::string>& arguments, const AppIdentity& identity) {
  // Only options ask: after "--" every argument is a link, even "--version".
  auto end = arguments.empty() ? arguments.end() : std::find(arguments.begin() + 1, arguments.end(), "--");
  auto has = [&](const char* wanted) {
    return arguments.size() > 1 && std::find(arguments.begin() + 1, end, wanted) != end;
  };
  std::string program = programName(arguments);
  // When both are given, help wins over the version.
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
