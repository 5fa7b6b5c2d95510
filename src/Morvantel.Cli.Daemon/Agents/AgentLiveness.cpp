#include "Morvantel.Cli.Daemon/Agents/AgentLiveness.h"

#include "Morvantel.Cli.Daemon/Agents/AgentOrchestrator.h"

#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Morvantel.Platform/Async/Delay.h"

namespace morvantel::daemon {

namespace asio = boost::asio;
using platform::logging::LogLevel;
using platform::logging::LogMethod;

namespace {

constexpr LogMethod<std::string_view, double, std::int32_t, bool> LogAgentStuck{
    LogLevel::Warning, "LogAgentStuck",
    "Agent {AgentId} stuck in Starting for {Seconds:F1}s with no output (PID={Pid}, exited={Exited}), "
    "terminating"};

}  // namespace

AgentLiveness::AgentLiveness(AgentsProvider agents, StopStarter startStop, AgentRunEventQueue& events,
                             platform::logging::Logger logger, AgentLivenessTimings timings,
                             const platform::IClock& clock)
    : agents_(std::move(agents)),
      startStop_(std::move(startStop)),
      events_(events),
      logger_(std::move(logger)),
      timings_(timings),
      clock_(clock) {}

asio::awaitable<void> AgentLiveness::RunHeartbeatLoopAsync(platform::CancellationToken cancel) {
  using Clock = std::chrono::steady_clock;
  const Clock::duration period = timings_.AgentHeartbeatInterval;
  // Ticks sit on a fixed grid from here; sleeping a period after each tick would drift by the tick's length.
  Clock::time_point next = Clock::now() + period;
  while (!cancel.IsCancellationRequested()) {
    try {
      co_await platform::DelayAsync(next - Clock::now(), cancel);
    } catch (const platform::OperationCanceledError&) {
      co_return;
    }
    const Clock::time_point now = Clock::now();
    // The first grid point after now: ticks missed meanwhile collapse into this one.
    next += period * ((now - next) / period + 1);
    try {
      OnHeartbeatTick();
    } catch (...) {
      // One bad tick must not end the heartbeats and the stuck rule for the rest of the daemon's life.
      logger_.Warning("Heartbeat tick faulted — continuing loop", std::current_exception());
    }
  }
}

void AgentLiveness::OnHeartbeatTick() {
  for (const LiveAgent& entry : agents_()) {
    const std::shared_ptr<AgentInstance>& agent = entry.Agent;
    // An agent whose stop is queued stays "Starting" until the stop runs: it is stopped once, not per tick.
    if (!agent || !agent->IsActive() || agent->StopRequested()) continue;
    const auto silent = clock_.UtcNow() - agent->LastOutputAt();
    if (agent->Status() == AgentStatus::Starting && silent > timings_.StuckInStartingTimeout) {
      const double seconds = std::chrono::duration<double>(silent).count();
      LogAgentStuck(logger_, agent->Id, seconds, agent->Process->Pid(), agent->Process->HasExited());
      startStop_(agent->Id);
      continue;
    }
    if (!agent->RunStarted()) continue;
    core::AgentRunHeartbeat::Values values;
    values.SessionId = agent->SessionId;
    events_.Append(PendingEvent{agent->Id, core::AgentRunHeartbeat(std::move(values))});
  }
}

void AgentLiveness::ReRegisterAgents() {
  for (const LiveAgent& entry : agents_()) {
    if (entry.Agent && entry.Outbox && entry.Agent->IsActive()) entry.Outbox->RequestReplay();
  }
}

}  // namespace morvantel::daemon
