/*
 * Lays journal entries out in a file of equal fixed-size slots. Each slot holds a 24-byte header
 * (magic, sequence number, body length, checksum, numbers stored low byte first) followed by a
 * compact JSON body. prepare must succeed before write, which refuses any file that is not a
 * regular file of the full size. write puts entry seq into slot seq % kSlots and syncs it; read
 * scans every slot, drops those whose header, position, checksum or JSON fails, and sorts the rest
 * by sequence number.
 */
#include "agents/state/start_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/app_helpers.h"
#include "runtime/files.h"
#include "runtime/owned_fd.h"

namespace veltrane {

namespace {

constexpr char kMagic[4] = {'V', 'S', 'J', '1'};
constexpr std::size_t kFileSize = StartJournal::kSlots * StartJournal::kSlotSize;

// Low byte first whatever the host order: 0x0102 in two bytes is stored as 02 01.
void putNumber(unsigned char* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t getNumber(const unsigned char* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return value;
}

// FNV-1a over the number, the length and the body: a slot half written by a
// kill, or one of another entry's bytes, does not add up.
std::uint64_t checksum(std::uint64_t seq, std::uint32_t length, const unsigned char* body) {
  // The sequence number is mixed in, so an intact body left in a slot under another number does
  // not match its header.
  std::uint64_t hash = 14695981039346656037ull;
  auto mix = [&](unsigned char byte) {
    hash ^= byte;
    hash *= 1099511628211ull;
  };
  for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(seq >> (8 * i)));
  for (int i = 0; i < 4; ++i) mix(static_cast<unsigned char>(length >> (8 * i)));
  for (std::uint32_t i = 0; i < length; ++i) mix(body[i]);
  return hash;
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Always returns false so callers can fail and return in one statement; a null error pointer just
// drops the text.
bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

}  // namespace

std::filesystem::path StartJournal::path() { return appSupportFolderPath() / "agent-starts.journal"; }

// lstat does not follow links, so a symbolic link here fails the check; an existing regular file
// of the full size is kept with its entries.
bool StartJournal::prepare(const std::filesystem::path& file, std::string* error) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == kFileSize)
    return true;
  // Real zeros, not a hole: a later write into a slot then changes no block
  // map, and its data sync has nothing else to wait for.
  return writeFileAtomically(file, std::string(kFileSize, '\0'), 0600, error);
}

bool StartJournal::write(const std::filesystem::path& file, std::uint64_t seq, const nlohmann::json& body,
                         std::string* error) {
  // Invalid UTF-8 in strings is replaced instead of making dump throw.
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The largest body is 16384 - 24 = 16360 bytes.
  if (text.size() > kLargestEntry) return fail(error, "the entry takes " + std::to_string(text.size()) + " bytes");
  // O_NOFOLLOW refuses a link; O_NONBLOCK keeps the open from hanging if a FIFO sits at the path,
  // which the fstat check then rejects.
  OwnedFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return fail(error, errnoText("open"));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != kFileSize)
    return fail(error, "not the journal this application made");
  // Only the header and body are written; the slot's remaining bytes keep old data, which read
  // ignores because length bounds both the checksum and the parse.
  std::string slot(kHeaderSize + text.size(), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(slot.data());
  std::memcpy(bytes, kMagic, 4);
  putNumber(bytes + 4, seq, 8);
  putNumber(bytes + 12, text.size(), 4);
  std::memcpy(bytes + kHeaderSize, text.data(), text.size());
  putNumber(bytes + 16, checksum(seq, static_cast<std::uint32_t>(text.size()), bytes + kHeaderSize), 8);
  // For seq 130: slot 130 % 64 = 2, offset 2 × 16384 = 32768.
  off_t at = static_cast<off_t>((seq % kSlots) * kSlotSize);
  std::size_t done = 0;
  while (done < slot.size()) {
    ssize_t n = ::pwrite(fd.get(), slot.data() + done, slot.size() - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin forever.
    if (n <= 0) return fail(error, errnoText("write"));
    done += static_cast<std::size_t>(n);
  }
  // The file's size never changes, so syncing the data alone is enough.
  if (::fdatasync(fd.get()) != 0) return fail(error, errnoText("sync"));
  return true;
}

std::vector<StartJournal::Entry> StartJournal::read(const std::filesystem::path& file) {
  std::vector<Entry> out;
  ReadFailure why = ReadFailure::missing;
  auto text = readFile(file, kFileSize, &why);
  // Any size other than the full one means the file is not a journal, and no entries are returned.
  if (!text || text->size() != kFileSize) return out;
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text->data()) + slot * kSlotSize;
    if (std::memcmp(bytes, kMagic, 4) != 0) continue;
    std::uint64_t seq = getNumber(bytes + 4, 8);
    auto length = static_cast<std::uint32_t>(getNumber(bytes + 12, 4));
    // The length bound keeps the checksum and parse inside the slot; the position check drops an
    // entry found in a slot its number does not map to.
    if (length > kLargestEntry || seq % kSlots != slot) continue;
    if (getNumber(bytes + 16, 8) != checksum(seq, length, bytes + kHeaderSize)) continue;
    auto body = nlohmann::json::parse(bytes + kHeaderSize, bytes + kHeaderSize + length, nullptr, false);
    if (body.is_discarded() || !body.is_object()) continue;
    out.push_back(Entry{seq, std::move(body)});
  }
  // Slot order stops matching number order once the ring wraps: seq 64 sits in slot 0, before seq
  // 63 in slot 63.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.seq < b.seq; });
  return out;
}

}  // namespace veltrane
