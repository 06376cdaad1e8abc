/*
 * Tests the pure rules that turn a chosen access level and approval mode into codex settings. They
 * also cover the approval mode in effect for an installed version and the user-facing description
 * and warning texts.
 */
#include "agents/tools/rules/agent_kind_rules.h"

#include <gtest/gtest.h>

namespace veltrane {
namespace {

using A = WakeAccess;
using P = WakeApprovals;

// Full access maps to never with no reviewer under either mode. Otherwise autoReview becomes
// on-request with auto_review, and never stays never.
TEST(AgentKindRulesTest, CodexSettingsMatrix) {
  CodexApprovalSettings review{"on-request", "auto_review"}, never{"never", std::nullopt};
  struct Case {
    A access;
    P approvals;
    CodexApprovalSettings expected;
  } cases[] = {
      {A::readAndReply, P::autoReview, review}, {A::editFolder, P::autoReview, review},
      {A::fullAccess, P::autoReview, never},    {A::readAndReply, P::never, never},
      {A::editFolder, P::never, never},         {A::fullAccess, P::never, never},
  };
  for (const auto& c : cases) EXPECT_EQ(codexSettings(c.access, c.approvals), c.expected);
}

// autoReview survives only for version 0.140 or later, and a pre-release suffix is fine. A leading
// word, an empty string or an overflowing number demotes it to never. Asking for never gets never
// for every version listed.
TEST(AgentKindRulesTest, EffectiveApprovalsByVersion) {
  struct Case {
    const char* version;
    P expected;
  } cases[] = {
      {"0.140.0", P::autoReview}, {"0.140", P::autoReview},        {"0.141.2", P::autoReview},
      {"1.0.0", P::autoReview},   {"0.140.0-alpha.3", P::autoReview}, {"0..140", P::autoReview},
      {"0.139.9", P::never},      {"0.9", P::never},                 {"", P::never},
      {"codex 0.150.0", P::never}, {"99999999999999999999999.0", P::never},  // too large: 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effectiveApprovals(c.version, P::autoReview), c.expected) << c.version;
    EXPECT_EQ(effectiveApprovals(c.version, P::never), P::never) << c.version;
  }
}

// Both editFolder descriptions end with the same sentence about the user's own settings, and full
// access reads the same under either mode. Of the cases shown, a warning appears only for
// autoReview with a false second argument and access short of full.
TEST(AgentKindRulesTest, DescriptionsAndWarnings) {
  const std::string own = "Your own Codex settings can also allow the internet or more folders.";
  EXPECT_EQ(codexDescription(A::readAndReply, P::never),
            "Codex can read any file on this computer and reply in Veltrane. It can't change files, and its commands "
            "have no internet.");
  EXPECT_EQ(codexDescription(A::readAndReply, P::autoReview),
            "Codex can read any file on this computer and reply in Veltrane. Anything more, such as changing a file "
            "or using the internet, needs its reviewer to allow it first.");
  EXPECT_EQ(codexDescription(A::editFolder, P::never),
            "Codex can change files in this folder. Its commands have no internet. " + own);
  EXPECT_EQ(codexDescription(A::editFolder, P::autoReview),
            "Codex can change files in this folder. Anything more, such as other files or the internet, needs its "
            "reviewer to allow it first. " + own);
  for (P p : {P::never, P::autoReview})
    EXPECT_EQ(codexDescription(A::fullAccess, p),
              "Codex can change any file and use the internet, with nothing asked first.");

  const std::string start = "Anyone who messages Codex in Veltrane can start it on this computer, and its reviewer, "
                            "not you, decides whether it may do more, ";
  EXPECT_EQ(codexWarning(P::autoReview, false, A::readAndReply), start + "like change files or use the internet.");
  EXPECT_EQ(codexWarning(P::autoReview, false, A::editFolder),
            start + "like use the internet or change files outside this folder.");
  EXPECT_EQ(codexWarning(P::autoReview, true, A::readAndReply), std::nullopt);
  EXPECT_EQ(codexWarning(P::autoReview, false, A::fullAccess), std::nullopt);
  EXPECT_EQ(codexWarning(P::never, false, A::editFolder), std::nullopt);
}

TEST(AgentKindRulesTest, ProductPages) {
  EXPECT_TRUE(productPage(AgentKind::claude).starts_with("https://"));
  EXPECT_NE(productPage(AgentKind::claude), productPage(AgentKind::codex));
}

}  // namespace
}  // namespace veltrane
