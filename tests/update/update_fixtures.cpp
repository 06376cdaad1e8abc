/*
 * Builds the fixtures the update tests rely on: a key pair that signs bytes and exposes its public
 * key, xz-compressed tar archives assembled in memory from entry lists, an application folder
 * either as archive entries or laid out on disk, and an appcast feed of items. Keys and signatures
 * are base64 in libsodium's original variant, so they can go straight into the feed. The archived
 * folder and the on-disk folder both take their info file from appFolderInfoText.
 */
#include "update_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <stdexcept>

#include "runtime/files.h"
#include "support/temp_home.h"
#include "update/app_folder.h"

namespace veltrane::testing {
namespace {

struct KeyPair {
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
};

const KeyPair& keyPair() {
  // The pair is built once, on first use, inside a function-local static, so sodium_init runs
  // before any signing and every caller gets the same keys; if init throws, the next call tries
  // again.
  static const KeyPair pair = [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
    KeyPair p;
    static const char seed[] = "veltrane tests sign updates here";
    // A fixed seed gives the same pair in every process, so signatures made here verify against
    // testUpdatePublicKeyBytes anywhere; the string supplies crypto_sign_SEEDBYTES bytes.
    crypto_sign_seed_keypair(p.publicKey, p.secretKey, reinterpret_cast<const unsigned char*>(seed));
    return p;
  }();
  return pair;
}

std::string base64(const unsigned char* bytes, size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a terminating NUL, so the text ends at the first NUL: 32 key bytes
  // give a 45-byte buffer and 44 characters.
  out.resize(out.find('\0'));
  return out;
}

}  // namespace

std::string testUpdatePublicKey() { return base64(keyPair().publicKey, sizeof keyPair().publicKey); }

std::vector<unsigned char> testUpdatePublicKeyBytes() {
  return {keyPair().publicKey, keyPair().publicKey + sizeof keyPair().publicKey};
}

std::string signWithTestKey(const std::string& bytes) {
  unsigned char signature[crypto_sign_BYTES];
  // Only the detached signature (crypto_sign_BYTES, 88 base64 characters) is produced; its length
  // output is not needed.
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       keyPair().secretKey);
  return base64(signature, sizeof signature);
}

std::string makeArchive(const std::vector<ArchiveEntry>& entries) {
  archive* out = archive_write_new();
  archive_write_add_filter_xz(out);
  // Level 0 keeps packing the large program quick while still producing the xz form the feed
  // announces.
  archive_write_set_filter_option(out, "xz", "compression-level", "0");
  archive_write_set_format_pax_restricted(out);
  std::string bytes;
  // Each block libarchive emits is appended to `bytes`; returning the full length tells it the
  // block was taken.
  archive_write_open(
      out, &bytes, nullptr,
      [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case ArchiveEntry::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Kind::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case ArchiveEntry::Kind::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case ArchiveEntry::Kind::hardlink:
        // A hard link is a regular-file header naming an earlier path in `content`, carrying no
        // data of its own.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case ArchiveEntry::Kind::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    archive_write_header(out, entry);
    if (e.kind == ArchiveEntry::Kind::file && !e.content.empty())
      archive_write_data(out, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the xz stream and the tar trailer into `bytes`, so it must come before free
  // and return.
  archive_write_close(out);
  archive_write_free(out);
  return bytes;
}

std::vector<ArchiveEntry> appFolderEntries(const std::string& version, const std::filesystem::path& program) {
  AppFolderInfo info{kAppIdentifier, version, "1.0"};
  auto bytes = readFile(program, 512u << 20);  // a sanitizer build is large
  if (!bytes) throw std::runtime_error("no program at " + program.string());
  using K = ArchiveEntry::Kind;
  // Folders precede what they hold, and the program stays at index 2 because tests replace it by
  // position.
  return {{"Veltrane", K::folder, "", 0755},
          {"Veltrane/bin", K::folder, "", 0755},
          {"Veltrane/bin/veltrane", K::file, *bytes, 0755},
          {"Veltrane/share", K::folder, "", 0755},
          {"Veltrane/share/veltrane", K::folder, "", 0755},
          {"Veltrane/share/veltrane/app-info.ini", K::file, appFolderInfoText(info), 0644}};
}

void makeAppFolder(const std::filesystem::path& root, const std::string& version,
                   const std::filesystem::path& program) {
  std::filesystem::create_directories(root / "bin");
  std::error_code ec;
  // Linking avoids copying a large program into each folder; if it fails, a copy is made, which
  // throws on failure.
  std::filesystem::create_hard_link(program, appFolderExecutable(root), ec);
  if (ec) std::filesystem::copy_file(program, appFolderExecutable(root));
  writeTextFile(appFolderInfoFile(root), appFolderInfoText({kAppIdentifier, version, "1.0"}));
}

std::string appcastXml(const std::vector<FeedItem>& items) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<rss version=\"2.0\" xmlns:veltrane=\"https://veltrane.app/xml/update\">\n<channel>\n<title>Veltrane</title>\n";
  for (const auto& item : items) {
    xml += "<item><title>Version " + item.version + "</title><veltrane:version>" + item.version +
           "</veltrane:version><veltrane:shortVersionString>1.0</veltrane:shortVersionString>"
           "<enclosure url=\"" + item.url + "\" length=\"" + std::to_string(item.length) +
           "\" type=\"application/x-xz\" veltrane:edSignature=\"" + item.signature + "\"/></item>\n";
  }
  return xml + "</channel>\n</rss>\n";
}

// VELTRANE_BINARY_DIR is a compile-time definition; the probe is looked for in its bin folder.
std::filesystem::path updateProbeProgram() { return std::filesystem::path(VELTRANE_BINARY_DIR) / "bin" / "veltrane_update_probe"; }

}  // namespace veltrane::testing
