/*
 * Identifies a process by its pid plus the start time read from /proc/<pid>/stat, so a pid reused
 * by another program is not taken for the marked one. At quit, waits for the marked processes to
 * end, then kills what remains.
 */
#include "agents/engine/process_mark.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace veltrane {

namespace {

struct Stat {
  char state = '?';
  std::uint64_t startTime = 0;
};

std::optional<Stat> readStat(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!file || !std::getline(file, text)) return std::nullopt;
  // The name in parentheses may hold blanks: fields are counted after its end.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // close + 2 skips the ')' and the blank after it, so the first token read is the state (field
  // 3).
  std::istringstream rest(text.substr(close + 2));
  Stat stat;
  rest >> stat.state;
  std::string field;
  // Skips fields 4 to 21, so the next token read is the start time (field 22).
  for (int i = 4; i < 22 && rest >> field; ++i) {
  }
  if (!(rest >> stat.startTime)) return std::nullopt;
  return stat;
}

}  // namespace

std::optional<ProcessMark> ProcessMark::of(std::int32_t pid) {
  auto stat = readStat(pid);
  if (!stat) return std::nullopt;
  return ProcessMark{pid, stat->startTime};
}

bool ProcessMark::runs() const {
  auto stat = readStat(pid);
  // A different start time means the pid now belongs to another process; states Z and X count as
  // ended.
  return stat && stat->startTime == startTime && stat->state != 'Z' && stat->state != 'X';
}

void ProcessMark::awaitExit(const std::vector<ProcessMark>& marks, std::chrono::milliseconds deadline) {
  using namespace std::chrono_literals;
  auto allGone = [&] {
    for (const auto& mark : marks)
      if (mark.runs()) return false;
    return true;
  };
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!allGone() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  for (const auto& mark : marks) {
    if (!mark.runs()) continue;
    ::kill(-mark.pid, SIGKILL);  // the agent's session is its own process group
    ::kill(mark.pid, SIGKILL);
  }
  // After SIGKILL, at most one more second is given for the processes to vanish, and the call
  // returns either way.
  auto grace = std::chrono::steady_clock::now() + 1s;
  while (!allGone() && std::chrono::steady_clock::now() < grace) std::this_thread::sleep_for(10ms);
}

}  // namespace veltrane
