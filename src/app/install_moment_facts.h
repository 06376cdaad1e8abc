#pragma once

#include <functional>
#include <memory>

#include "update/app_updater.h"

namespace veltrane {

class AgentEngine;
class Downloads;

// Sets the install moment's questions that the agents side and the site's
// downloads answer: an agent's turn is running (in the engine `engine`
// gives, if any), a download is still open (in `downloads`). An update
// waits while either holds. `downloads` outlives `moment`'s use.
void useAgentAndDownloadFacts(InstallMomentSources& moment, std::function<std::shared_ptr<AgentEngine>()> engine,
                              Downloads& downloads);

}  // namespace veltrane
