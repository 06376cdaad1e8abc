#pragma once

#include <optional>
#include <string>

#include "base/agent_kind.h"
#include "agents/state/agent_records.h"

namespace veltrane {

// The fixed rules of the agent kinds and of the access and approval
// settings. Pure functions.

// What Codex is started with for a wake.
struct CodexApprovalSettings {
  std::string approvalPolicy;           // "on-request" or "never"
  std::optional<std::string> reviewer;  // "auto_review" or none
  bool operator==(const CodexApprovalSettings&) const = default;
};

// "on-request" with "auto_review" when the access is short of full access
// and the reviewer may decide; "never" and no reviewer otherwise.
CodexApprovalSettings codexSettings(WakeAccess access, WakeApprovals approvals);

// The approval setting that applies: the reviewer needs Codex 0.140.0 or
// newer, read from the version text's leading digits and dots.
WakeApprovals effectiveApprovals(const std::string& codexVersion, WakeApprovals approvals);

// The sentence that explains a Codex connection's powers.
std::string codexDescription(WakeAccess access, WakeApprovals approvals);

// The warning shown when anyone may wake Codex and its reviewer decides.
std::optional<std::string> codexWarning(WakeApprovals approvals, bool onlyMe, WakeAccess access);

}  // namespace veltrane
