#pragma once
// One agent-run event waiting to be posted: the agent it belongs to and the event record itself.
// Held in memory only.
#include <string>
#include <variant>

#include "Morvantel.Cli.Core/Records/HubRecords.h"

namespace morvantel::daemon {

using AgentRunEvent = std::variant<core::AgentRunStarted, core::AgentRunStopped, core::AgentRunHeartbeat>;

struct PendingEvent {
  std::string AgentId;
  AgentRunEvent Event;
};

}  // namespace morvantel::daemon
