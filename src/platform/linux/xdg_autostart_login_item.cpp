/*
 * Keeps an XDG autostart entry in step with a cached on/off state. The constructor reads the entry
 * once on a serial queue and posts what it found to the main loop, where the shared State records
 * it and runs the callbacks that whenRead has queued. setEnabled writes or removes the entry on
 * the same queue, so it always runs after that first read, and on success it sets the state on the
 * main loop and marks it read. Queued work holds State only weakly. entryOpensAtLogin decides
 * whether an entry's text counts as on.
 */
#include "platform/linux/xdg_autostart_login_item.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "runtime/desktop_entry.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"
#include "runtime/xdg_folders.h"

namespace veltrane::platform::linux_gtk {
namespace {
// The argument by which the program entry tells a start at login.
constexpr const char* kLoginItemArgument = "--login-item";
}  // namespace

// `read` tells whether `enabled` holds a reading or a successful change; `waiting` keeps whenRead
// callbacks until then.
struct XdgAutostartLoginItem::State {
  bool enabled = false;
  bool read = false;
  std::vector<std::function<void()>> waiting;
};

XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path entry, std::filesystem::path executable)
    : entry_(std::move(entry)), executable_(std::move(executable)), state_(std::make_shared<State>()) {
  // A weak pointer lets the object be destroyed while the read is still queued; the posted result
  // is then dropped.
  std::weak_ptr<State> weak = state_;
  queue_.async([weak, entry = entry_] {
    auto text = readFile(entry);
    bool enabled = text && entryOpensAtLogin(*text);
    postToMain([weak, enabled] {
      auto state = weak.lock();
      if (!state) return;
      // A change asked for meanwhile has already set the state.
      if (!state->read) state->enabled = enabled;
      state->read = true;
      // The list is swapped out before it runs, so a callback that calls whenRead again finds
      // `read` set and is posted, not added to the list being walked.
      for (auto& done : std::exchange(state->waiting, {})) done();
    });
  });
}

XdgAutostartLoginItem::~XdgAutostartLoginItem() = default;

std::filesystem::path XdgAutostartLoginItem::standardEntry() {
  return xdgBaseFolder(XdgBase::Config) / "autostart" / "ai.veltrane.app.desktop";
}

std::string XdgAutostartLoginItem::entryText(const std::filesystem::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Veltrane\n"
         "Exec=" + desktopExecLine({executable.string(), kLoginItemArgument}) + "\n"
         "Icon=ai.veltrane.app\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool XdgAutostartLoginItem::entryOpensAtLogin(const std::string& text) {
  g_autoptr(GKeyFile) keys = g_key_file_new();
  bool opens = false;
  if (g_key_file_load_from_data(keys, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    const char* group = "Desktop Entry";
    g_autofree char* exec = g_key_file_get_string(keys, group, "Exec", nullptr);
    int argc = 0;
    g_auto(GStrv) argv = nullptr;
    if (exec && g_shell_parse_argv(exec, &argc, &argv, nullptr)) {
      // Starts at 1 so the program in argv[0] does not count; the argument may come anywhere after
      // it.
      for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], kLoginItemArgument) == 0) opens = true;
    }
    // A key that is missing or no boolean counts as false.
    auto isTrue = [&](const char* key) { return g_key_file_get_boolean(keys, group, key, nullptr) != FALSE; };
    if (isTrue("Hidden")) opens = false;
    // An entry without this key stays on; only a value that is present and not true turns it off.
    if (g_key_file_has_key(keys, group, "X-GNOME-Autostart-enabled", nullptr) && !isTrue("X-GNOME-Autostart-enabled"))
      opens = false;
  }
  return opens;
}

bool XdgAutostartLoginItem::isEnabled() const { return state_->enabled; }

void XdgAutostartLoginItem::whenRead(std::function<void()> done) {
  // Even after the reading, `done` is posted rather than run at once, so it always runs later on
  // the main loop.
  if (state_->read) {
    postToMain(std::move(done));
    return;
  }
  state_->waiting.push_back(std::move(done));
}

void XdgAutostartLoginItem::setEnabled(bool enabled, std::function<void(bool ok)> done) {
  std::weak_ptr<State> weak = state_;
  queue_.async([weak, enabled, done = std::move(done), entry = entry_, executable = executable_] {
    std::string error;
    bool ok;
    if (enabled) {
      ok = makeFolders(entry.parent_path(), 0700) &&
           writeFileAtomically(entry, entryText(executable), 0644, &error);
      // When no error text came back, the message names the folder.
      if (!ok && error.empty()) error = "cannot create " + entry.parent_path().string();
    } else {
      // A missing entry already means off, so ENOENT counts as success.
      ok = unlink(entry.c_str()) == 0 || errno == ENOENT;
      if (!ok) error = "cannot remove " + entry.string() + ": " + std::strerror(errno);
    }
    if (!ok) log::error("Veltrane could not change its login item: " + error);
    postToMain([weak, enabled, ok, done] {
      // A failed change leaves the state as it was, and `done` still hears the outcome even when
      // the object is gone.
      if (auto state = weak.lock(); state && ok) {
        state->enabled = enabled;
        state->read = true;
      }
      if (done) done(ok);
    });
  });
}

}  // namespace veltrane::platform::linux_gtk
