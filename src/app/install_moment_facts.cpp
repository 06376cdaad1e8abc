#include "app/install_moment_facts.h"

#include "agents/engine/agent_engine.h"
#include "site/downloads.h"

namespace veltrane {

void useAgentAndDownloadFacts(InstallMomentSources& moment) {
  moment.turnRunning = [] {
    auto engine = AgentEngine::shared();
    return engine && engine->hasRunningTurn();
  };
  moment.downloadOpen = [] { return !Downloads::shared().destinations().empty(); };
}

}  // namespace veltrane
