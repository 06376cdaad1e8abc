#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrane {

// One start as the journal holds it: its number and what each side needs of
// it ("wake": the wake side's session; the engine's records).
struct StartJournalEntry {
  std::uint64_t seq = 0;
  nlohmann::json body;
};

// agent-starts.journal, beside agents.json: what a start needs after a kill
// (the wake side's session and the engine's records of it), written ahead of
// the agent's line in one write and one data sync into a file made at its
// full size beforehand, so nothing else waits in front of it and no size or
// name changes on the way. It is a ring of kSlots slots: entry `seq` takes
// slot seq % kSlots, and each side reads back only the entries its own file
// does not hold yet (see AgentsState::startsJournaled and the engine's
// "startsJournaled"), so a slot may be written over once both files are past
// the entry it held. Each slot carries its sequence number and a checksum: a
// slot a kill tore reads as empty. Everything here works on the disk: off
// the main loop only.
class StartJournal {
 public:
  static constexpr std::size_t kSlots = 64;
  static constexpr std::size_t kSlotSize = 16 * 1024;
  // The magic, the sequence number, the length and the checksum.
  static constexpr std::size_t kHeaderSize = 4 + 8 + 4 + 8;
  static constexpr std::size_t kLargestEntry = kSlotSize - kHeaderSize;

  using Entry = StartJournalEntry;

  // <application folder>/agent-starts.journal, without touching the disk.
  static std::filesystem::path path();

  // Makes `file` at its full size, every slot empty, unless it is already a
  // regular file of that size; false (with `error`) when that fails.
  static bool prepare(const std::filesystem::path& file, std::string* error = nullptr);
  // Writes `body` as entry `seq` into its slot and syncs it; false (with
  // `error`) when the file is not ready, the entry does not fit, or the disk
  // refuses.
  static bool write(const std::filesystem::path& file, std::uint64_t seq, const nlohmann::json& body,
                    std::string* error = nullptr);
  // Every whole entry, in the order of their numbers; none when the file is
  // missing or not one this application made.
  static std::vector<Entry> read(const std::filesystem::path& file);
};

}  // namespace veltrane
