#include "platform/linux/key_file_defaults.h"

#include <glib.h>

#include <cstdlib>

#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/xdg_folders.h"

namespace veltrane::platform::linux_gtk {
namespace {
constexpr const char* kGroup = "Defaults";
// A few dozen short keys; a megabyte is far more than any of ours.
constexpr size_t kFileLimit = 1u << 20;
}

KeyFileDefaults::KeyFileDefaults(std::filesystem::path file) : file_(std::move(file)), keys_(g_key_file_new()) {
  // Read here, before the first window: a FIFO or a device in its place must
  // neither hold the start nor fill the memory.
  ReadFailure why = ReadFailure::missing;
  if (auto text = readFile(file_, kFileLimit, &why)) {
    g_key_file_load_from_data(keys_, text->data(), text->size(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
  } else if (why == ReadFailure::notAFile || why == ReadFailure::tooLarge) {
    auto moved = moveAsideUnreadable(file_, "defaults", ".ini");
    log::error("Veltrane could not read " + file_.string() + " (" + describeReadFailure(why, kFileLimit) +
               ") and starts with its default settings; " +
               (moved ? "the file was kept as " + moved->filename().string() + "." : std::string("it is left as it is.")));
  }
  // First on the queue, before any write of this run.
  queue_.async([file = file_] { removeStaleTemporaries(file); });
}

KeyFileDefaults::~KeyFileDefaults() {
  queue_.drain();
  g_key_file_free(keys_);
}

void KeyFileDefaults::flush() { queue_.drain(); }

bool KeyFileDefaults::flush(std::chrono::milliseconds limit) { return queue_.drainFor(limit); }

std::filesystem::path KeyFileDefaults::standardFile() {
  const char* home = std::getenv("HOME");
  return xdgBaseFolder(XdgBase::Config, home ? home : g_get_home_dir()) / "Veltrane" / "defaults.ini";
}

std::optional<std::string> KeyFileDefaults::string(const std::string& key) const {
  std::lock_guard lock(mutex_);
  g_autofree char* value = g_key_file_get_string(keys_, kGroup, key.c_str(), nullptr);
  if (!value) return std::nullopt;
  std::string out(value);
  return out;
}

void KeyFileDefaults::setString(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  g_key_file_set_string(keys_, kGroup, key.c_str(), value.c_str());
  save();
}

std::optional<bool> KeyFileDefaults::boolean(const std::string& key) const {
  std::lock_guard lock(mutex_);
  g_autoptr(GError) error = nullptr;
  gboolean value = g_key_file_get_boolean(keys_, kGroup, key.c_str(), &error);
  if (error) return std::nullopt;  // missing, or not a boolean
  return value != FALSE;
}

void KeyFileDefaults::setBool(const std::string& key, bool value) {
  std::lock_guard lock(mutex_);
  g_key_file_set_boolean(keys_, kGroup, key.c_str(), value);
  save();
}

void KeyFileDefaults::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (!g_key_file_remove_key(keys_, kGroup, key.c_str(), nullptr)) return;
  save();
}

void KeyFileDefaults::save() {
  // One write queued at a time; it takes the values as they are when it runs.
  if (writeQueued_) return;
  writeQueued_ = true;
  queue_.async([this] { write(); });
}

void KeyFileDefaults::write() {
  std::string data;
  {
    std::lock_guard lock(mutex_);
    writeQueued_ = false;
    gsize length = 0;
    g_autofree char* bytes = g_key_file_to_data(keys_, &length, nullptr);
    data.assign(bytes, length);
  }
  std::string error;
  makeFolders(file_.parent_path(), 0700);
  if (!writeFileAtomically(file_, data, 0600, &error)) log::error("Veltrane could not save its settings: " + error);
}

}  // namespace veltrane::platform::linux_gtk
