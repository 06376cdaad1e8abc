#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace veltrane::testing {

// The test key pair (from a fixed seed): its public key as base64, and
// signatures of bytes with its secret key.
std::string testUpdatePublicKey();
std::vector<unsigned char> testUpdatePublicKeyBytes();
std::string signWithTestKey(const std::string& bytes);

// One entry of a test archive.
struct ArchiveEntry {
  enum class Kind { file, folder, symlink, hardlink, fifo };
  std::string path;
  Kind kind = Kind::file;
  std::string content;  // a file's bytes, or a link's target
  unsigned mode = 0644;
};
// An xz-compressed tar archive of the entries, in order.
std::string makeArchive(const std::vector<ArchiveEntry>& entries);

// The entries of an application folder "Veltrane" of `version` whose
// program is the file at `program`.
std::vector<ArchiveEntry> appFolderEntries(const std::string& version, const std::filesystem::path& program);
// Lays the same folder out at `root`; the program is linked or copied in.
void makeAppFolder(const std::filesystem::path& root, const std::string& version,
                   const std::filesystem::path& program);

struct FeedItem {
  std::string version;
  std::string url;
  std::uint64_t length = 0;
  std::string signature;
};
std::string appcastXml(const std::vector<FeedItem>& items);

// The test programs built beside the tests.
std::filesystem::path updateProbeProgram();

}  // namespace veltrane::testing
