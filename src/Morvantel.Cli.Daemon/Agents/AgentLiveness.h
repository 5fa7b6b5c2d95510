#pragma once
// The daemon's watch over its hosted agents, for as long as it runs: every 30 s a heartbeat event for each
// active agent, and the stop of an agent that is still "Starting" more than 90 s after its last output (it
// has shown nothing since its launch); and after the hub connection came back, the re-announcement of
// every active agent with the replay of its terminal buffer.
//
// The agents come from the orchestrator's table through a provider, read afresh at every tick; each agent
// is checked for being active when its turn comes, not when the list was taken.
//
// Lives on the loop. The provider, the stop starter and the event queue must outlive it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "Morvantel.Cli.Daemon/Agents/AgentInstance.h"
#include "Morvantel.Cli.Daemon/Agents/TerminalOutbox.h"
#include "Morvantel.Cli.Daemon/Hub/AgentRunEventQueue.h"
#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Async/Clock.h"
#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::daemon {

// An entry of the orchestrator's table (AgentOrchestrator.h).
struct LiveAgent;

struct AgentLivenessTimings {
  std::chrono::milliseconds AgentHeartbeatInterval{30'000};
  // Strictly more than this since the last output while still "Starting" stops the agent.
  std::chrono::milliseconds StuckInStartingTimeout{90'000};
};

class AgentLiveness {
 public:
  // A snapshot of the agents in the table.
  using AgentsProvider = std::function<std::vector<LiveAgent>()>;
  // Starts the stop of the agent (the orchestrator's HandleStopAgent) without waiting for it.
  using StopStarter = std::function<void(const std::string& agentId)>;

  // `logger` is the orchestrator's (the lines are its events); `clock` gives the UTC time the stuck rule
  // compares with the agent's LastOutputAt.
  AgentLiveness(AgentsProvider agents, StopStarter startStop, AgentRunEventQueue& events,
                platform::logging::Logger logger, AgentLivenessTimings timings = {},
                const platform::IClock& clock = platform::SystemClock::Instance());

  // Ticks every AgentHeartbeatInterval from the call on (ticks that an overlong tick missed count as one,
  // which then comes at once) until `cancel` fires. Never fails: a tick that throws is logged and the loop
  // goes on.
  boost::asio::awaitable<void> RunHeartbeatLoopAsync(platform::CancellationToken cancel);

  // One tick: for each agent active at its turn, either the stuck rule (LogAgentStuck, then the stop is
  // started; no heartbeat) or a heartbeat event written straight into the event queue (which drops its
  // oldest entry when full), once the run's start event is queued (RunStarted) and never before.
  void OnHeartbeatTick();

  // After the reconnect: asks each active agent's outbox to re-announce it and replay its buffer. Returns
  // at once; the replays run in the agents' own senders.
  void ReRegisterAgents();

 private:
  AgentsProvider agents_;
  StopStarter startStop_;
  AgentRunEventQueue& events_;
  platform::logging::Logger logger_;
  AgentLivenessTimings timings_;
  const platform::IClock& clock_;
};

}  // namespace morvantel::daemon
