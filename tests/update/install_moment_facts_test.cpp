// The install moment's questions that the agents side and the site's
// downloads answer, as the program wires them: asked of the real engine
// (with a fake `claude`) and the real downloads.
#include <gtest/gtest.h>

#include "../agents/engine/engine_fixture.h"
#include "../site/site_fakes.h"
#include "app/install_moment_facts.h"
#include "site/downloads.h"

namespace veltrane {
namespace {

using namespace testing;
using namespace claudeLines;

class InstallMomentFactsTest : public EngineTest {
 protected:
  FakeWindowFactory factory;
  RecordingDesktop desktop;
  SiteServices site{{.windows = &factory, .desktop = &desktop, .defaults = nullptr, .siteURL = testing::standInSiteURL()}};
};

TEST_F(InstallMomentFactsTest, AnUpdateWaitsWhileAnAgentTurnRuns) {
  InstallMomentSources moment;
  std::shared_ptr<AgentEngine> engine;
  Downloads downloads(Downloads::defaultFolder(), site);
  useAgentAndDownloadFacts(moment, [&] { return engine; }, downloads);
  EXPECT_FALSE(moment.turnRunning()) << "no engine";
  engine = makeEngine();
  EXPECT_FALSE(moment.turnRunning()) << "an engine without a turn";
  // A turn that runs until claude's result a moment later.
  auto path = fake("claude", script(json::array({rule(json::array(
                                 {{{"line", init()}}, {{"afterMs", 600}, {"line", result()}}}))})));
  auto req = request(AgentKind::claude, path);
  runTask(engine->runClaude(req));
  ASSERT_TRUE(engine->isRunning(req.chatKey));
  EXPECT_TRUE(moment.turnRunning());
  ASSERT_TRUE(waitForEnds(1));
  EXPECT_FALSE(moment.turnRunning()) << "the turn has ended";
}

TEST_F(InstallMomentFactsTest, AnUpdateWaitsWhileADownloadIsOpen) {
  InstallMomentSources moment;
  Downloads downloads(Downloads::defaultFolder(), site);
  useAgentAndDownloadFacts(moment, [] { return std::shared_ptr<AgentEngine>(); }, downloads);
  EXPECT_FALSE(moment.downloadOpen());
  std::optional<std::string> chosen;
  downloads.decideDestination({77, nullptr, "", "facts.txt"},
                              [&](std::optional<std::string> path) { chosen = path.value_or(""); });
  ASSERT_TRUE(runUntil([&] { return chosen.has_value(); }));
  ASSERT_FALSE(chosen->empty()) << "a file was made for the download";
  EXPECT_TRUE(moment.downloadOpen());
  downloads.didFail(77, true, "");
  EXPECT_FALSE(moment.downloadOpen()) << "the download has ended";
}

}  // namespace
}  // namespace veltrane
