#pragma once

#include "update/app_updater.h"

namespace veltrane {

// Sets the install moment's questions that the agents side and the site's
// downloads answer: an agent's turn is running (the shared engine's), a
// download is still open (the shared downloads'). An update waits while
// either holds.
void useAgentAndDownloadFacts(InstallMomentSources& moment);

}  // namespace veltrane
