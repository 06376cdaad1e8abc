#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/main_loop_helpers.h"
#include "support/spawned_program.h"

namespace veltrane::testing {

// Every accessible object under `root`, as a screen reader walks the tree.
inline void collectAccessibles(AtkObject* root, std::set<AtkObject*>& out) {
  out.insert(root);
  for (int i = 0; i < atk_object_get_n_accessible_children(root); ++i) {
    AtkObject* child = atk_object_ref_accessible_child(root, i);
    if (!child) continue;
    collectAccessibles(child, out);
    g_object_unref(child);
  }
}

// One object of a window as AT-SPI gives it to a screen reader.
struct SeenAccessible {
  int depth = 0;
  std::string role;  // AT-SPI's role name: "push button", "label", "alert", ...
  std::string name;
};

// The lines that the reader tests/support/<script> prints for this
// process's window titled `title`; it reads over the accessibility bus as a
// screen reader does. This process's main loop turns meanwhile: it answers
// the reader.
inline std::vector<std::string> readAccessibles(const std::string& script, const std::string& title) {
  static std::atomic<int> reads{0};
  auto output = std::filesystem::temp_directory_path() /
                ("accessible-read-" + std::to_string(getpid()) + "-" + std::to_string(reads++) + ".txt");
  std::string path = std::string(VELTRANE_SOURCE_DIR) + "/tests/support/" + script;
  // Debian's interpreter, which has the GObject bindings (python3-gi).
  pid_t reader = startProgram({"/usr/bin/python3", path, std::to_string(getpid()), title}, environmentWith(),
                              Outputs{output, {}});
  if (reader < 0) {
    ADD_FAILURE() << "the accessibility reader did not start";
    return {};
  }
  int status = 0;
  bool ended = runUntil([&] { return waitpid(reader, &status, WNOHANG) == reader; }, std::chrono::seconds(60));
  if (!ended) {
    kill(reader, SIGKILL);
    waitpid(reader, &status, 0);
    ADD_FAILURE() << "the accessibility reader did not end";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the accessibility reader found no window titled " << title;
  }
  std::vector<std::string> lines;
  std::ifstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  std::error_code ec;
  std::filesystem::remove(output, ec);
  return lines;
}

// The accessible tree of this process's window titled `title`, read by
// another process over the accessibility bus as a screen reader reads it
// (tests/support/accessible_tree.py), in the order of each object's
// children.
inline std::vector<SeenAccessible> accessibleTreeOf(const std::string& title) {
  std::vector<SeenAccessible> tree;
  for (const auto& line : readAccessibles("accessible_tree.py", title)) {
    std::istringstream fields(line);
    SeenAccessible seen;
    std::string depth;
    std::getline(fields, depth, '\t');
    std::getline(fields, seen.role, '\t');
    std::getline(fields, seen.name);
    seen.depth = std::atoi(depth.c_str());
    tree.push_back(std::move(seen));
  }
  return tree;
}

// One object of a window with what a screen reader is told of its place and
// keys (tests/support/accessible_places.py).
struct PlacedAccessible {
  int depth = 0;
  std::string role;
  std::string name;
  std::string label;  // the name of the object that labels it
  std::string keys;   // its key binding, as "<Alt>i"; empty without one
  bool focused = false;
  bool showing = false;
  int x = 0, y = 0, width = 0, height = 0;  // on the screen
};

inline std::vector<PlacedAccessible> accessiblePlacesOf(const std::string& title) {
  std::vector<PlacedAccessible> out;
  for (const auto& line : readAccessibles("accessible_places.py", title)) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    if (fields.size() < 10) continue;
    PlacedAccessible seen;
    seen.depth = std::atoi(fields[0].c_str());
    seen.role = fields[1];
    seen.name = fields[2];
    seen.label = fields[3];
    seen.keys = fields[4];
    seen.focused = fields[5].find("focused") != std::string::npos;
    seen.showing = fields[5].find("showing") != std::string::npos;
    seen.x = std::atoi(fields[6].c_str());
    seen.y = std::atoi(fields[7].c_str());
    seen.width = std::atoi(fields[8].c_str());
    seen.height = std::atoi(fields[9].c_str());
    out.push_back(std::move(seen));
  }
  return out;
}

// The objects below the first one of `role` named `name` (its subtree, in
// reading order); none when there is no such object.
inline std::vector<SeenAccessible> accessiblesUnder(const std::vector<SeenAccessible>& tree, const std::string& role,
                                                    const std::string& name) {
  std::vector<SeenAccessible> out;
  for (size_t i = 0; i < tree.size(); ++i) {
    if (tree[i].role != role || tree[i].name != name) continue;
    for (size_t j = i + 1; j < tree.size() && tree[j].depth > tree[i].depth; ++j) out.push_back(tree[j]);
    break;
  }
  return out;
}

// The alerts this process shows, as a screen reader hears them: another
// process listens over the accessibility bus (tests/support/accessible_alerts.py)
// and hands on the name of each alert as it shows. It asks this process
// about each one, so the main loop must turn while it listens. The accessibility
// bus tells the application of a new listener only after a while: a test
// shows an alert of its own until it is heard before it counts on hearing any.
class HeardAlerts {
 public:
  HeardAlerts()
      : output_(std::filesystem::temp_directory_path() /
                ("accessible-alerts-" + std::to_string(getpid()) + "-" + std::to_string(listeners_++) + ".txt")) {
    std::string script = std::string(VELTRANE_SOURCE_DIR) + "/tests/support/accessible_alerts.py";
    // It ends by itself after this long, should the test not end it.
    reader_ = startProgram({"/usr/bin/python3", script, std::to_string(getpid()), "300"}, environmentWith(),
                           Outputs{output_, {}});
    if (reader_ < 0) ADD_FAILURE() << "the accessibility listener did not start";
  }
  ~HeardAlerts() {
    if (reader_ > 0) {
      kill(reader_, SIGTERM);
      int status = 0;
      if (!runUntil([&] { return waitpid(reader_, &status, WNOHANG) == reader_; }, std::chrono::seconds(10))) {
        kill(reader_, SIGKILL);
        waitpid(reader_, &status, 0);
      }
    }
    std::error_code ec;
    std::filesystem::remove(output_, ec);
  }
  HeardAlerts(const HeardAlerts&) = delete;
  HeardAlerts& operator=(const HeardAlerts&) = delete;

  // Whether the listener has registered with the accessibility bus.
  bool listening() const {
    auto lines = read();
    return std::find(lines.begin(), lines.end(), "listening") != lines.end();
  }
  // The names of the alerts heard so far, in the order they showed.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& line : read())
      if (line.starts_with("alert\t")) out.push_back(line.substr(6));
    return out;
  }
  // Turns the main loop until an alert named `name` has been heard, at most `limit`.
  bool waitFor(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return runUntil([&] {
      auto heard = names();
      return std::find(heard.begin(), heard.end(), name) != heard.end();
    }, limit);
  }

 private:
  std::vector<std::string> read() const {
    std::ifstream in(output_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Whole lines only: the last may still be being written.
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text.substr(start, end - start));
    return lines;
  }

  static inline std::atomic<int> listeners_{0};
  std::filesystem::path output_;
  pid_t reader_ = -1;
};

}  // namespace veltrane::testing
