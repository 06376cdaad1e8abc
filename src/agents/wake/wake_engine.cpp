/*
 * NoWakeEngine's coroutine bodies: run always throws a didNotStart failure, settle returns a
 * default SettledStart (fate none), and steer always answers false.
 */
#include "agents/wake/wake_engine.h"

namespace veltrane {

Task<std::string> NoWakeEngine::run(TurnRequest) {
  throw AgentSessionStarter::Failure(AgentSessionStarter::Failure::Case::didNotStart);
  co_return std::string();
}

Task<WakeEngine::SettledStart> NoWakeEngine::settle(std::string, std::string) { co_return SettledStart{}; }

Task<bool> NoWakeEngine::steer(std::string, std::string, std::vector<std::string>) { co_return false; }

}  // namespace veltrane
