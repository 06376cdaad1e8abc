/*
 * Answers the install moment's running-turn and open-download questions with lambdas over the
 * engine getter and the downloads.
 */
#include "app/install_moment_facts.h"

#include "agents/engine/agent_engine.h"
#include "site/downloads.h"

namespace veltrane {

void useAgentAndDownloadFacts(InstallMomentSources& moment, std::function<std::shared_ptr<AgentEngine>()> engine,
                              Downloads& downloads) {
  // The engine is fetched on each call, so one made later is seen; no engine means no running
  // turn.
  moment.turnRunning = [engine = std::move(engine)] {
    auto current = engine();
    return current && current->hasRunningTurn();
  };
  moment.downloadOpen = [&downloads] { return !downloads.destinations().empty(); };
}

}  // namespace veltrane
