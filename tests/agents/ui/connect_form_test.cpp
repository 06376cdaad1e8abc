/*
 * Checks how ConnectForm is built from the site's reply, which lists workers and taken names: the
 * workers offered, the suggested name, what it says against a typed name, the choice it yields,
 * and how a reload keeps or drops an earlier form. Every form comes from ConnectForm::make, given
 * the agent kind, the JSON reply, the person's name if known, and the form shown before.
 */
#include "agents/state/connect_form.h"

#include <gtest/gtest.h>

namespace veltrane {
namespace {

using nlohmann::json;

// Only entries whose mine is exactly true, whose provider is the form's and whose id is a string
// are listed; a missing name becomes the product name (f gives Claude). Taken names are trimmed
// and lowercased, non-string ones dropped, and the first listed worker is chosen.
TEST(ConnectForm, WorkersAreOnlyThePersonsOwnOfTheKindWithATextId) {
  json reply = {{"workers",
                 {json::object(),
                  {{"mine", true}, {"provider", "claude"}, {"id", "a"}, {"name", "Ann's helper"}},
                  {{"mine", false}, {"provider", "claude"}, {"id", "b"}},
                  {{"mine", "yes"}, {"provider", "claude"}, {"id", "c"}},
                  {{"provider", "claude"}, {"id", "d"}},
                  {{"mine", true}, {"provider", "codex"}, {"id", "e"}},
                  {{"mine", true}, {"provider", "claude"}, {"id", 7}},
                  {{"mine", true}, {"provider", "claude"}, {"id", "f"}}}},
                {"workerNames", {" Ann's Helper\n", 3}}};
  auto form = ConnectForm::make(AgentKind::claude, reply, std::nullopt, std::nullopt);
  EXPECT_EQ(form.yourWorkers,
            (std::vector<ConnectForm::Worker>{{"a", "Ann's helper"}, {"f", "Claude"}}));
  EXPECT_EQ(form.takenNames, std::set<std::string>{"ann's helper"});
  EXPECT_TRUE(form.usesYourWorker);
  EXPECT_EQ(form.workerId, "a");

  // An empty reply leaves no worker to use; the product name is still free, so it is suggested
  // without Ann's name.
  auto empty = ConnectForm::make(AgentKind::codex, json::object(), "Ann", std::nullopt);
  EXPECT_TRUE(empty.yourWorkers.empty());
  EXPECT_FALSE(empty.usesYourWorker);
  EXPECT_EQ(empty.workerId, "");
  EXPECT_EQ(empty.name, "Codex");
  EXPECT_EQ(empty.suggestedName, "Codex");
}

TEST(ConnectForm, SuggestedNameAndNameProblems) {
  json reply = {{"workerNames", {"Claude "}}};
  struct Case {
    std::optional<std::string> person;
    std::string typed;  // empty: the suggested name as it starts
    std::string suggested;
    std::optional<std::string> problem;
  };
  // A taken product name gets the person's name in front when one is known, and the problem says
  // so while the suggestion stands. A typed name is compared trimmed and regardless of case, but
  // quoted as typed without its spaces.
  std::vector<Case> cases = {
      {"Ann", "", "Ann's Claude", "\"Claude\" is taken here, so your name is added."},
      {std::nullopt, "", "Claude", "\"Claude\" is taken here."},
      {"Ann", "  CLAUDE ", "Ann's Claude", "\"CLAUDE\" is taken here."},
      {"Ann", "Night shift", "Ann's Claude", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed + "/" + c.person.value_or("-"));
    auto form = ConnectForm::make(AgentKind::claude, reply, c.person, std::nullopt);
    EXPECT_EQ(form.suggestedName, c.suggested);
    if (!c.typed.empty()) form.name = c.typed;
    EXPECT_EQ(form.nameProblem(), c.problem);
  }
}

// No choice comes of a blank name, nor of using one's own worker with none chosen; a typed name is
// trimmed. useNewWorker makes the new worker the choice, marks its name taken, and lists an id
// only once.
TEST(ConnectForm, ChoiceTrimsTheNameAndNeedsAWorkerOrAName) {
  auto form = ConnectForm::make(AgentKind::claude, json::object(), std::nullopt, std::nullopt);
  form.name = "   ";
  EXPECT_FALSE(form.choice());
  form.name = "  Night shift \n";
  EXPECT_EQ(form.choice(), (ConnectForm::Choice{true, "Night shift"}));
  form.usesYourWorker = true;
  EXPECT_FALSE(form.choice()) << "no worker chosen";
  form.useNewWorker("w9", "Night shift");
  EXPECT_EQ(form.choice(), (ConnectForm::Choice{false, "w9"}));
  EXPECT_TRUE(form.takenNames.count("night shift"));
  form.useNewWorker("w9", "Night shift");
  EXPECT_EQ(form.yourWorkers.size(), 1u) << "the same worker is listed once";
}

// An edited form survives a reload while its worker is listed; once that worker is gone, the first
// listed worker is chosen, and with none listed no worker is chosen.
TEST(ConnectForm, AReloadKeepsAnEditedChoiceWhileItsWorkerIsListed) {
  json two = {{"workers",
               {{{"mine", true}, {"provider", "codex"}, {"id", "w1"}},
                {{"mine", true}, {"provider", "codex"}, {"id", "w2"}}}}};
  json oneLeft = {{"workers", {{{"mine", true}, {"provider", "codex"}, {"id", "w1"}}}}};
  json none = json::object();

  auto edited = ConnectForm::make(AgentKind::codex, two, std::nullopt, std::nullopt);
  edited.workerId = "w2";
  edited.name = "Typed";
  edited.edited = true;

  auto kept = ConnectForm::make(AgentKind::codex, two, std::nullopt, edited);
  EXPECT_EQ(kept.workerId, "w2");
  EXPECT_EQ(kept.name, "Typed");
  EXPECT_TRUE(kept.edited);

  auto gone = ConnectForm::make(AgentKind::codex, oneLeft, std::nullopt, edited);
  EXPECT_EQ(gone.workerId, "w1");
  EXPECT_TRUE(gone.usesYourWorker);

  auto empty = ConnectForm::make(AgentKind::codex, none, std::nullopt, edited);
  EXPECT_FALSE(empty.usesYourWorker);
  EXPECT_EQ(empty.workerId, "");

  // An untouched form is rebuilt: a worker made on the site becomes the choice.
  auto untouched = ConnectForm::make(AgentKind::codex, none, std::nullopt, std::nullopt);
  auto rebuilt = ConnectForm::make(AgentKind::codex, two, std::nullopt, untouched);
  EXPECT_TRUE(rebuilt.usesYourWorker);
  EXPECT_EQ(rebuilt.workerId, "w1");
}

}  // namespace
}  // namespace veltrane
