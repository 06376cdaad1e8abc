/*
 * Verifies a downloaded update's Ed25519 signature with libsodium and unpacks its xz-compressed
 * tar with libarchive, confining every entry to one top-level folder. Verification maps the file
 * and checks the detached signature over exactly the expected number of bytes. Unpacking checks
 * each entry's path, type and link target before libarchive writes it. After everything is on
 * disk, it resolves every symbolic link to catch chains that lead out together. Both functions
 * report what is wrong as a Failure instead of throwing.
 */
#include "update/update_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <glib.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "runtime/owned_fd.h"

namespace veltrane {
namespace {

bool sodiumReady() {
  // The function-local static runs sodium_init once, on the first call, and keeps its result for
  // every later call.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<unsigned char>> decodeBase64(const std::string& text) {
  // Only the standard base64 alphabet and '=' pass, and an empty text is refused before it is
  // decoded.
  if (text.empty() || text.find_first_not_of(
                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") != std::string::npos)
    return std::nullopt;
  gsize length = 0;
  g_autofree guchar* bytes = g_base64_decode(text.c_str(), &length);
  std::vector<unsigned char> out(bytes, bytes + length);
  return out;
}

// A path within the archive: relative, without "." or ".." parts, and inside `top`.
bool isPlainPathIn(const std::string& path, const std::string& top) {
  if (path.empty() || path.front() == '/') return false;
  std::filesystem::path p(path);
  auto it = p.begin();
  // For "App/lib/x" the first part "App" must equal top. "/App" fails on the leading slash, and
  // "App/../etc" fails on its ".." part in the loop below.
  if (it == p.end() || *it != top) return false;
  for (const auto& part : p)
    if (part == ".." || part == ".") return false;
  return true;
}

// Whether `link`'s relative target, read from the link's own folder, stays in `top`.
bool linkStaysIn(const std::string& link, const std::string& target, const std::string& top) {
  if (target.empty() || target.front() == '/') return false;
  // lexically_normal folds ".." without looking at the disk. Link "App/bin/l" with target "../lib"
  // becomes "App/lib" and is kept, while target "../../x" becomes "x" and is refused.
  auto resolved = (std::filesystem::path(link).parent_path() / target).lexically_normal();
  auto it = resolved.begin();
  return it != resolved.end() && *it == top;
}

bool isInside(const std::filesystem::path& path, const std::filesystem::path& root) {
  // An empty result, when the paths cannot be related, counts as outside, and so does one starting
  // with "..". `root` itself gives "." and counts as inside.
  auto rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

std::optional<std::vector<unsigned char>> decodeUpdateKey(const std::string& base64) {
  auto key = decodeBase64(base64);
  // Any decoded length other than crypto_sign_PUBLICKEYBYTES (32 bytes) is refused.
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
  return key;
}

Result<> verifyUpdateArchive(const std::filesystem::path& file, std::uint64_t length,
                             const std::string& signature, const std::vector<unsigned char>& key) {
  if (!sodiumReady()) return Failure{"The signature checker could not start."};
  auto sig = decodeBase64(signature);
  if (!sig || sig->size() != crypto_sign_BYTES) return Failure{"The update's signature is not a signature."};
  if (key.size() != crypto_sign_PUBLICKEYBYTES) return Failure{"The update key is not usable."};
  OwnedFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Failure{"The downloaded update cannot be read."};
  struct stat st {};
  // The file's size on disk must match `length` before mapping, so the mapping and the checked
  // bytes cover the file exactly.
  if (fstat(fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != length)
    return Failure{"The downloaded update's length is wrong."};
  // Mapped, not read into memory: the signature covers the whole file.
  void* data = length ? mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd.get(), 0) : nullptr;
  fd.reset();  // the mapping stands on its own
  // A zero length skips mmap and leaves data null, so this check passes and the signature is
  // checked over zero bytes; munmap is skipped for it below.
  if (data == MAP_FAILED) return Failure{"The downloaded update cannot be read."};
  int bad = crypto_sign_verify_detached(sig->data(), static_cast<const unsigned char*>(data), length, key.data());
  if (data) munmap(data, length);
  // crypto_sign_verify_detached returns 0 only for a valid signature.
  if (bad) return Failure{"The update's signature is wrong."};
  return {};
}

Result<> unpackUpdateArchive(const std::filesystem::path& archivePath,
                             const std::filesystem::path& folder, const std::string& top) {
  std::error_code ec;
  // canonical resolves links in `folder` itself and fails when it is missing, so every entry is
  // joined to the real path.
  auto root = std::filesystem::canonical(folder, ec);
  if (ec) return Failure{"The folder to unpack into is missing."};
  std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_xz(reader.get());
  archive_read_support_format_tar(reader.get());
  // Never through a link, never up with "..": the checks below are the first
  // line, these flags the second.
  std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_disk_new(), archive_write_free);
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_filename(reader.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
    return Failure{"The update archive cannot be opened."};
  bool sawTop = false;
  std::vector<std::filesystem::path> links;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return Failure{"The update archive is damaged."};
    const char* name = archive_entry_pathname(entry);
    std::string path = name ? name : "";
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!isPlainPathIn(path, top)) return Failure{"The update archive has an entry outside its folder: " + path};
    // Set by the first entry that passes, since every passing entry starts with top.
    sawTop = true;
    auto type = archive_entry_filetype(entry);
    if (const char* hard = archive_entry_hardlink(entry)) {
      // A second name of a file unpacked before, within the folder.
      if (!isPlainPathIn(hard, top)) return Failure{"The update archive has a link out of its folder: " + path};
      // The target is rewritten under root in the same way as the entry's own name below, so both
      // name files in the unpacked copy.
      archive_entry_set_hardlink(entry, (root / hard).c_str());
      type = AE_IFREG;
    } else if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return Failure{"The update archive has a special file: " + path};
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !linkStaysIn(path, target, top))
        return Failure{"The update archive has a link out of its folder: " + path};
      // Remembered so that each link can be resolved on disk once all the links exist.
      links.push_back(root / path);
    }
    // Plain permissions only: no set-user or set-group bits from an archive.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    // Written by an absolute path under the canonical root rather than by the archive's relative
    // name.
    archive_entry_set_pathname(entry, (root / path).c_str());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
      return Failure{std::string("The update could not be unpacked: ") + archive_error_string(writer.get())};
    // Only regular files with content carry data; directories, links and empty files go straight
    // to finishing the entry.
    if (archive_entry_size(entry) > 0 && type == AE_IFREG) {
      const void* block;
      size_t size;
      la_int64_t offset;
      for (;;) {
        // Each block carries its own offset, so the writer places it at the right position in the
        // file.
        int rb = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (rb == ARCHIVE_EOF) break;
        if (rb != ARCHIVE_OK) return Failure{"The update archive is damaged."};
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
          return Failure{std::string("The update could not be unpacked: ") + archive_error_string(writer.get())};
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
      return Failure{std::string("The update could not be unpacked: ") + archive_error_string(writer.get())};
  }
  // libarchive's disk writer applies deferred directory permissions and times when it closes.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return Failure{"The update could not be unpacked."};
  // Reached only when the archive had no entries at all, because any stray entry has already
  // failed above.
  if (!sawTop) return Failure{"The update archive is empty."};
  // Links that each stay inside may still lead out together ("a" -> ".",
  // "b" -> "a/.."): judge where each one really leads.
  auto topFolder = root / top;
  for (const auto& link : links) {
    // weakly_canonical follows each link on disk through any others in its chain. With "App/a" ->
    // "." and "App/b" -> "a/..", b resolves to root, which lies outside root/App.
    auto real = std::filesystem::weakly_canonical(link, ec);
    if (ec || !isInside(real, topFolder)) return Failure{"The update archive has a link out of its folder: " + link.string()};
  }
  return {};
}

}  // namespace veltrane
