/*
 * Turns a Codex connection's access and approval settings into launch settings and user-facing
 * text. effectiveApprovals gates the reviewer setting on the Codex version text, which
 * versionNumbers reads as a list of numbers. codexSettings, codexDescription and codexWarning each
 * map the access and approval pair to Codex's approval arguments, an explanatory sentence, or an
 * optional warning. All four are pure and share no state.
 */
#include "agents/tools/rules/agent_kind_rules.h"

#include <glib.h>

#include <charconv>
#include <vector>

#include "agents/tools/rules/agent_text.h"

namespace veltrane {
namespace {

// The numbers of the version's leading run of number characters and dots;
// a piece that does not read as a decimal number counts as 0.
std::vector<long long> versionNumbers(const std::string& version) {
  std::size_t end = 0;
  // Invalid UTF-8 leaves end at 0, so the version gives no numbers at all and effectiveApprovals
  // falls back to never.
  if (g_utf8_validate(version.data(), static_cast<gssize>(version.size()), nullptr)) {
    for (const char* p = version.data(); p < version.data() + version.size(); p = g_utf8_next_char(p)) {
      gunichar c = g_utf8_get_char(p);
      if (c != '.' && !AgentText::isNumber(c)) break;
      // end always points just past the last accepted character, so the run stops at the first
      // character that is neither a dot nor a Unicode number; "0.141.2-beta" keeps "0.141.2".
      end = static_cast<std::size_t>(g_utf8_next_char(p) - version.data());
    }
  }
  std::vector<long long> numbers;
  std::string_view run(version.data(), end);
  while (!run.empty()) {
    auto dot = run.find('.');
    auto piece = run.substr(0, dot);
    run = dot == std::string_view::npos ? std::string_view() : run.substr(dot + 1);
    // Pieces left empty by leading or doubled dots are skipped, not counted as 0, so "1..2" gives
    // {1, 2}.
    if (piece.empty()) continue;
    long long value = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // from_chars reads only ASCII digits, so a piece in other Unicode digits, a mixed piece, or
    // one too large for long long fails or stops short and becomes 0.
    numbers.push_back(ec == std::errc() && ptr == piece.data() + piece.size() ? value : 0);
  }
  return numbers;
}

}  // namespace

CodexApprovalSettings codexSettings(WakeAccess access, WakeApprovals approvals) {
  // Full access never gets the reviewer, even when autoReview is asked for.
  if (access != WakeAccess::fullAccess && approvals == WakeApprovals::autoReview)
    return {"on-request", "auto_review"};
  return {"never", std::nullopt};
}

WakeApprovals effectiveApprovals(const std::string& codexVersion, WakeApprovals approvals) {
  if (approvals != WakeApprovals::autoReview) return approvals;
  auto numbers = versionNumbers(codexVersion);
  // A version with no leading number, such as an empty or unreadable text, cannot show support, so
  // the reviewer is turned off.
  if (numbers.empty()) return WakeApprovals::never;
  while (numbers.size() < 3) numbers.push_back(0);
  const std::vector<long long> needed = {0, 140, 0};
  // The missing numbers are padded with zeros up to three, so "0.140" compares as {0,140,0}. The
  // vector comparison is lexicographic: {0,139,9} is below and gives never, while {0,140,0},
  // {0,140,0,1} and {1,0,0} give autoReview.
  return numbers < needed ? WakeApprovals::never : WakeApprovals::autoReview;
}

std::string codexDescription(WakeAccess access, WakeApprovals approvals) {
  const std::string ownSettings = "Your own Codex settings can also allow the internet or more folders.";
  // Only never versus any other setting changes the wording; fullAccess ignores approvals
  // entirely.
  switch (access) {
    case WakeAccess::readAndReply:
      return approvals == WakeApprovals::never
                 ? "Codex can read any file on this computer and reply in Veltrane. It can't change files, and its "
                   "commands have no internet."
                 : "Codex can read any file on this computer and reply in Veltrane. Anything more, such as changing a "
                   "file or using the internet, needs its reviewer to allow it first.";
    case WakeAccess::editFolder:
      return approvals == WakeApprovals::never
                 ? "Codex can change files in this folder. Its commands have no internet. " + ownSettings
                 : "Codex can change files in this folder. Anything more, such as other files or the internet, needs "
                   "its reviewer to allow it first. " +
                       ownSettings;
    case WakeAccess::fullAccess:
      break;
  }
  // Reached for fullAccess, or for an access value outside the listed cases.
  return "Codex can change any file and use the internet, with nothing asked first.";
}

std::optional<std::string> codexWarning(WakeApprovals approvals, bool onlyMe, WakeAccess access) {
  // A warning appears only when others can wake Codex, the access is short of full, and the
  // reviewer decides.
  if (onlyMe || access == WakeAccess::fullAccess || approvals != WakeApprovals::autoReview) return std::nullopt;
  return std::string("Anyone who messages Codex in Veltrane can start it on this computer, and its reviewer, not you, "
                     "decides whether it may do more, ") +
         (access == WakeAccess::editFolder ? "like use the internet or change files outside this folder"
                                           : "like change files or use the internet") +
         ".";
}

}  // namespace veltrane
