/*
 * Finds and tails an agent's session log. readNew resolves the log path once from the session id,
 * using the Claude or Codex folder layout. It then reads from the saved byte position in 1 MiB
 * chunks, hands each complete line to handleLine and advances position only past newlines.
 * handleLine prefilters by a marker string, parses the JSON, keeps lines inside the began/until
 * window and passes them to the dialect readers, which gather posts into found. readNew returns
 * found and leaves it empty, and read runs readNew for several files in one background job.
 */
#include "agents/report/trace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "agents/report/event_time.h"
#include "agents/report/trace_text.h"
#include "runtime/awaitables.h"
#include "runtime/owned_fd.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset and falls back to the home folder GLib reports.
  return home && *home ? std::string(home) : std::string(g_get_home_dir());
}

// A session id names a file; one that could climb out of the logs' folders
// is never looked for.
bool isUsableSessionId(const std::string& id) {
  // Rejects the empty id, ".", "..", any slash and any NUL, because the id is pasted into a path.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool contains(std::string_view line, std::string_view marker) {
  // A byte search used as a cheap filter before a line is parsed as JSON.
  return memmem(line.data(), line.size(), marker.data(), marker.size()) != nullptr;
}

}  // namespace

// pieceBegan starts at began, so the first post's duration counts from the start of the session.
TraceFile::TraceFile(AgentKind kind, Date began, std::string folder)
    : kind(kind), began(began), folder(std::move(folder)), pieceBegan(began) {}

Task<std::vector<std::vector<TraceFile::Post>>> TraceFile::read(std::vector<std::shared_ptr<TraceFile>> files) {
  // No files means no background job at all.
  if (files.empty()) co_return std::vector<std::vector<Post>>{};
  // The lambda copies the shared pointers, which keeps each TraceFile alive until the job ends;
  // the files are read one after another, not in parallel.
  auto reading = inBackground([files] {
    std::vector<std::vector<Post>> results;
    results.reserve(files.size());
    for (const auto& file : files) results.push_back(file->readNew());
    return results;
  });
  co_return co_await reading;
}

std::vector<TraceFile::Post> TraceFile::readNew() {
  if (!sessionId) return {};
  // The path is looked up until it is found and then cached. While the log does not exist yet,
  // each call looks again and returns nothing.
  if (!path) {
    switch (kind) {
      case AgentKind::claude: path = findClaudeLog(*sessionId, folder); break;
      case AgentKind::codex: path = findCodexLog(*sessionId); break;
    }
    if (!path) return {};
  }
  OwnedFd fd(open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  // Each call opens the file anew and seeks to position, so a read that stops partway resumes from
  // the last complete line next time.
  if (lseek(fd.get(), static_cast<off_t>(position), SEEK_SET) < 0) return {};
  std::string buffer;
  // consumed counts the bytes of the current line, newline excluded, across chunks; skipping marks
  // a line already known to exceed kLongestLine.
  uint64_t consumed = 0;
  bool skipping = false;
  std::unique_ptr<char[]> chunk(new char[kChunkBytes]);
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk.get(), kChunkBytes);
    // Interrupted reads are retried; end of file or any other error ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* data = chunk.get();
    size_t size = static_cast<size_t>(n);
    size_t from = 0;
    while (const void* newline = std::memchr(data + from, '\n', size - from)) {
      size_t length = static_cast<size_t>(static_cast<const char*>(newline) - data) - from;
      consumed += length;
      // A line that fits is handled straight from the chunk when nothing is buffered, otherwise
      // after joining the buffered start. A line over the limit is skipped, but position still
      // moves past it.
      if (!skipping && buffer.size() + length <= kLongestLine) {
        if (buffer.empty()) {
          handleLine(std::string_view(data + from, length));
        } else {
          buffer.append(data + from, length);
          handleLine(buffer);
        }
      }
      // position moves past the line and its newline: for "ab\ncd" read from 0 it becomes 3, and
      // "cd" is read again on the next call.
      position += consumed + 1;
      buffer.clear();
      consumed = 0;
      skipping = false;
      from += length + 1;
    }
    size_t rest = size - from;
    consumed += rest;
    // The tail without a newline is buffered unless the line has passed 16 MiB. In that case the
    // buffer's memory is released and the rest of the line is dropped.
    if (!skipping && buffer.size() + rest <= kLongestLine) {
      buffer.append(data + from, rest);
    } else {
      // Too long to ever be handled: drop it up to its newline.
      std::string().swap(buffer);
      skipping = true;
    }
  }
  fd.reset();
  // An unfinished last line stays unread: `position` still points at it.
  return std::exchange(found, {});
}

void TraceFile::handleLine(std::string_view line) {
  // Only lines that start with an object are considered, and the marker test avoids parsing most
  // other lines.
  if (line.empty() || line.front() != '{') return;
  bool marked = false;
  switch (kind) {
    case AgentKind::claude: marked = contains(line, "tool_result") || contains(line, "\"assistant\""); break;
    case AgentKind::codex: marked = contains(line, "item_completed"); break;
  }
  if (!marked) return;
  auto object = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
  if (object.is_discarded() || !object.is_object()) return;
  auto stamp = object.find("timestamp");
  auto at = stamp == object.end() ? std::nullopt : eventDate(*stamp);
  // A line without a readable timestamp, before began, or at or after until is ignored; until is
  // exclusive.
  if (!at || *at < began || (until && *at >= *until)) return;
  switch (kind) {
    case AgentKind::claude: readClaudeLine(object, *at); break;
    case AgentKind::codex: readCodexLine(object, *at); break;
  }
}

std::optional<Date> eventDate(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return eventTimeFormatter().parse(value.get_ref<const std::string&>());
}

// Every character except a one-byte ASCII letter or digit becomes a single '-', multi-byte
// characters included: "/home/a_b.c" gives "-home-a-b-c".
std::string claudeProjectFolderName(std::string_view folder) {
  std::string valid = validUTF8(folder);
  auto starts = characterStarts(valid);
  std::string name;
  for (size_t i = 0; i < starts.size(); ++i) {
    size_t end = i + 1 < starts.size() ? starts[i + 1] : valid.size();
    bool plain = end - starts[i] == 1 && g_ascii_isalnum(valid[starts[i]]);
    name += plain ? valid[starts[i]] : '-';
  }
  return name;
}

// The folder derived from the working folder is tried first. Otherwise each project folder is
// checked in the order the directory lists them, and the first match wins.
std::optional<std::string> findClaudeLog(const std::string& sessionId, const std::string& folder) {
  if (!isUsableSessionId(sessionId)) return std::nullopt;
  std::string projects = homeFolder() + "/.claude/projects";
  std::string file = sessionId + ".jsonl";
  std::string direct = projects + "/" + claudeProjectFolderName(folder) + "/" + file;
  if (isRegularFile(direct)) return direct;
  std::error_code ec;
  fs::directory_iterator entries(projects, ec);
  if (ec) return std::nullopt;
  for (const auto& entry : entries) {
    std::string candidate = projects + "/" + entry.path().filename().string() + "/" + file;
    if (isRegularFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> findCodexLog(const std::string& sessionId) {
  if (!isUsableSessionId(sessionId)) return std::nullopt;
  std::string sessions = homeFolder() + "/.codex/sessions";
  std::string ending = "-" + sessionId + ".jsonl";
  std::error_code ec;
  // Folders that cannot be read are skipped; any other error while walking ends the search with
  // nothing.
  fs::recursive_directory_iterator it(sessions, fs::directory_options::skip_permission_denied, ec);
  if (ec) return std::nullopt;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    // The suffix is matched on the path below sessions, so a file named x-<id>.jsonl in any
    // subfolder matches.
    std::string relative = it->path().lexically_relative(sessions).string();
    if (relative.size() >= ending.size() && relative.compare(relative.size() - ending.size(), ending.size(), ending) == 0 &&
        it->is_regular_file(ec))
      return sessions + "/" + relative;
  }
  return std::nullopt;
}

}  // namespace veltrane
