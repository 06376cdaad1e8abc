#include "platform/linux/key_file_defaults.h"

#include <glib.h>

#include <cstdlib>
#include <mutex>

#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/xdg_folders.h"

namespace veltrane::platform::linux_gtk {
namespace {
constexpr const char* kGroup = "Defaults";
// A few dozen short keys; a megabyte is far more than any of ours.
constexpr size_t kFileLimit = 1u << 20;
}

struct KeyFileDefaults::Keys {
  explicit Keys(std::filesystem::path path) : file(std::move(path)), keys(g_key_file_new()) {}
  ~Keys() { g_key_file_free(keys); }
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;

  const std::filesystem::path file;
  std::mutex mutex;
  GKeyFile* const keys;
  bool writeQueued = false;
};

KeyFileDefaults::KeyFileDefaults(std::filesystem::path file) : keys_(std::make_shared<Keys>(std::move(file))) {
  const std::filesystem::path& path = keys_->file;
  // Read here, before the first window: a FIFO or a device in its place must
  // neither hold the start nor fill the memory.
  ReadFailure why = ReadFailure::missing;
  if (auto text = readFile(path, kFileLimit, &why)) {
    g_key_file_load_from_data(keys_->keys, text->data(), text->size(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
  } else if (why == ReadFailure::notAFile || why == ReadFailure::tooLarge) {
    auto moved = moveAsideUnreadable(path, "defaults", ".ini");
    log::error("Veltrane could not read " + path.string() + " (" + describeReadFailure(why, kFileLimit) +
               ") and starts with its default settings; " +
               (moved ? "the file was kept as " + moved->filename().string() + "." : std::string("it is left as it is.")));
  }
  // First on the queue, before any write of this run.
  queue_.async([path] { removeStaleTemporaries(path); });
}

// The queue's end waits for the last write, for a bounded time.
KeyFileDefaults::~KeyFileDefaults() = default;

void KeyFileDefaults::flush() { queue_.drain(); }

bool KeyFileDefaults::flush(std::chrono::milliseconds limit) { return queue_.drainFor(limit); }

std::filesystem::path KeyFileDefaults::standardFile() {
  const char* home = std::getenv("HOME");
  return xdgBaseFolder(XdgBase::Config, home ? home : g_get_home_dir()) / "Veltrane" / "defaults.ini";
}

std::optional<std::string> KeyFileDefaults::string(const std::string& key) const {
  std::lock_guard lock(keys_->mutex);
  g_autofree char* value = g_key_file_get_string(keys_->keys, kGroup, key.c_str(), nullptr);
  if (!value) return std::nullopt;
  std::string out(value);
  return out;
}

void KeyFileDefaults::setString(const std::string& key, const std::string& value) {
  std::lock_guard lock(keys_->mutex);
  g_key_file_set_string(keys_->keys, kGroup, key.c_str(), value.c_str());
  save();
}

std::optional<bool> KeyFileDefaults::boolean(const std::string& key) const {
  std::lock_guard lock(keys_->mutex);
  g_autoptr(GError) error = nullptr;
  gboolean value = g_key_file_get_boolean(keys_->keys, kGroup, key.c_str(), &error);
  if (error) return std::nullopt;  // missing, or not a boolean
  return value != FALSE;
}

void KeyFileDefaults::setBool(const std::string& key, bool value) {
  std::lock_guard lock(keys_->mutex);
  g_key_file_set_boolean(keys_->keys, kGroup, key.c_str(), value);
  save();
}

void KeyFileDefaults::remove(const std::string& key) {
  std::lock_guard lock(keys_->mutex);
  if (!g_key_file_remove_key(keys_->keys, kGroup, key.c_str(), nullptr)) return;
  save();
}

void KeyFileDefaults::save() {
  // One write queued at a time; it takes the values as they are when it runs.
  if (keys_->writeQueued) return;
  keys_->writeQueued = true;
  queue_.async([keys = keys_] { write(*keys); });
}

void KeyFileDefaults::write(Keys& keys) {
  std::string data;
  {
    std::lock_guard lock(keys.mutex);
    keys.writeQueued = false;
    gsize length = 0;
    g_autofree char* bytes = g_key_file_to_data(keys.keys, &length, nullptr);
    data.assign(bytes, length);
  }
  std::string error;
  makeFolders(keys.file.parent_path(), 0700);
  if (!writeFileAtomically(keys.file, data, 0600, &error)) log::error("Veltrane could not save its settings: " + error);
}

}  // namespace veltrane::platform::linux_gtk
