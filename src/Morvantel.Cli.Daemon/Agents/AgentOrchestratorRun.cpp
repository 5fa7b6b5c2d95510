// An agent's run from its launch to its end: the output reader, the finalisation when the program ends, the
// stop the server asks for, and the clean-up of what the agent left on this machine.
#include "Morvantel.Cli.Daemon/Agents/AgentOrchestrator.h"

#include <map>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Morvantel.Cli.Daemon/Agents/AgentOrchestratorLog.h"
#include "Morvantel.Cli.Daemon/Agents/TerminalText.h"
#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::daemon {

namespace asio = boost::asio;
using namespace agent_log;

namespace {

// The session id goes to the tool as an argument of its own; one that begins with "-" would be read as an
// option (a server URL of another server, say).
bool IsSafeSessionId(std::string_view id) noexcept {
  return id.empty() || id.front() != '-';
}

AgentLeftovers LeftoversOf(const AgentInstance& agent) {
  return AgentLeftovers{agent.Id, agent.Worktree.Path, agent.McpConfigPath};
}

}  // namespace

asio::awaitable<void> AgentOrchestrator::ReadAgentOutputAsync(std::shared_ptr<AgentInstance> agent,
                                                              std::shared_ptr<TerminalOutbox> outbox) {
  auto& hub = services_.Hub;
  try {
    for (;;) {
      auto chunk = co_await agent->Process->ReadOutputAsync(agent->ReadCts.Token());
      if (!chunk) break;
      agent->SetLastOutputAt(services_.Clock.UtcNow());
      agent->SetHasReceivedOutput(true);
      // Only from "Starting": a stop that came first keeps its "Completed". Started before the chunk is
      // queued, so the server hears "Running" before the first output (both reach the hub link's queue in
      // the loop's order).
      if (agent->TryChangeStatus(AgentStatus::Starting, AgentStatus::Running))
        FireAndForget(hub.AgentStatusChangedAsync(agent->Id, "Running", agent->SessionId));
      // Buffers and queues the chunk; waits while the outbox is full, which pauses the pty reads.
      co_await outbox->PushAsync(std::move(*chunk), agent->ReadCts.Token());
    }
  } catch (const platform::OperationCanceledError&) {
  } catch (...) {
    LogOutputReadError(log_, std::current_exception(), agent->Id);
  }
  // The last output goes out before the final status. At shutdown the hub link's sends fail at once (its
  // stopping signal has fired), so this does not hold up the daemon's exit.
  co_await outbox->CloseAsync();
  if (!Stopping()) co_await FinalizeAgentRunAsync(agent);
}

asio::awaitable<void> AgentOrchestrator::FinalizeAgentRunAsync(std::shared_ptr<AgentInstance> agent) {
  auto& hub = services_.Hub;
  try {
    co_await agent->Process->WaitForExitAsync(timings_.ExitWaitTimeout);
    const auto exitCode = agent->Process->ExitCode();
    AgentStatus target = AgentStatus::Completed;
    if (!agent->Process->HasExited() || (exitCode && *exitCode != 0)) target = AgentStatus::Failed;

    if (agent->IsActive()) {
      if (IsStartupFailure(agent->CreatedAt, agent->LastOutputAt(), agent->HasReceivedOutput(),
                           timings_.StartupFailureWindow)) {
        std::string reason = ExtractTerminalText(agent->OutputBuffer);
        if (reason.empty()) {
          reason = exitCode && *exitCode != 0
                       ? "Process exited immediately (exit code " + std::to_string(*exitCode) + ")"
                       : std::string("Process exited before establishing a session");
        }
        target = AgentStatus::Failed;
        LogStartupFailed(log_, agent->Id, exitCode, reason);
        FireAndForget(hub.LaunchFailedAsync(agent->Id, reason));
      }
      // From an active state only: a stop that came in between keeps its status and its report.
      const bool changed = agent->TryChangeStatus(AgentStatus::Starting, target) ||
                           agent->TryChangeStatus(AgentStatus::Running, target);
      if (changed) {
        // The run's end travels as an event whatever the link's state; a report that did not go is not
        // sent again: the registration after a reconnect lists the live agents, and this one is not
        // among them.
        try {
          co_await hub.AgentStatusChangedAsync(agent->Id, std::string(AgentStatusText(target)),
                                               agent->SessionId, timings_.AnnounceDeadline);
        } catch (const platform::TimeoutError&) {
          // Logged by the hub link.
        } catch (...) {
          const auto error = std::current_exception();
          if (!(Stopping() && platform::IsOperationCanceled(error)))
            LogFinalStatusNotSent(log_, error, AgentStatusText(target), agent->Id);
        }
        const core::AgentRunStopped stopped(
            {.Reason = target == AgentStatus::Completed ? "exited" : "failed", .ExitCode = exitCode});
        co_await hub.AppendAgentRunEventAsync(agent->Id, stopped);
      }
    }
    LogAgentExited(log_, agent->Id, exitCode);
  } catch (...) {
    // The server may not have heard the end (the hub link is down, say); what the agent left on this
    // machine still goes.
    LogCleanupError(log_, std::current_exception(), agent->Id);
  }
  co_await EndServerSessionAsync(*agent, true);
  co_await CleanupAgentAsync(agent->Id, agent);
}

asio::awaitable<void> AgentOrchestrator::EndServerSessionAsync(const AgentInstance& agent,
                                                               bool quietWhenStopping) {
  // A server that never answers must not keep a stopped program running or an agent's leftovers on disk.
  platform::TimeoutSource deadline(loop_, timings_.EndSessionDeadline, services_.Hub.StoppingToken());
  try {
    const auto arguments =
        platform::hub::HubArguments::Of(agent.Id, std::string(AgentEndReasonText(agent.PendingEndReason())));
    const auto result =
        co_await services_.Hub.Connection().InvokeAsync<std::optional<core::EndAgentSessionResult>>(
            "EndAgentSession", arguments, deadline.Token());
    if (result && result->GenerateWhatsDone() && result->SessionId())
      SpawnWhatsDoneGenerator(*result->SessionId());
  } catch (...) {
    auto error = std::current_exception();
    if (deadline.TimedOut()) {
      error = std::make_exception_ptr(
          platform::TimeoutError("EndAgentSession got no answer within " +
                                 std::to_string(timings_.EndSessionDeadline.count()) + " ms"));
    }
    if (!(quietWhenStopping && Stopping() && platform::IsOperationCanceled(error)))
      LogEndSessionFailed(log_, error, agent.Id);
  }
}

void AgentOrchestrator::SpawnWhatsDoneGenerator(const std::string& sessionId) {
  try {
    if (!IsSafeSessionId(sessionId))
      throw platform::MorvantelError("the session id would be read as an option");
    platform::process::ProcessRunRequest request;
    request.Command = services_.Config.CliPath;
    request.Arguments = {"generate-whats-done", sessionId};
    request.SetEnvironment = {{"MORVANTEL_URL", services_.Config.ServerUrl}};
    // In a session of its own with /dev/null for its streams, so the daemon's terminal and its end do not
    // reach it and a write never meets a pipe nobody reads; reaped when it ends.
    const pid_t pid = services_.Processes.StartDetached(request);
    LogWhatsDoneSpawned(log_, sessionId, static_cast<std::int32_t>(pid));
  } catch (...) {
    LogWhatsDoneSpawnFailed(log_, std::current_exception(), sessionId);
  }
}

asio::awaitable<void> AgentOrchestrator::GracefulExitAsync(std::shared_ptr<AgentInstance> agent) {
  co_await agent->Process->WriteAsync(std::string("/exit"));
  co_await platform::DelayAsync(timings_.SubmitPause);
  co_await agent->Process->WriteAsync(std::string("\r"));
  co_await agent->Process->WaitForExitAsync(timings_.GracefulExitWindow);
}

asio::awaitable<void> AgentOrchestrator::HandleStopAgent(std::string agentId) {
  using namespace asio::experimental::awaitable_operators;
  const auto agent = FindAgent(agentId);
  // One stop per agent, and none for an agent whose run already ended: its finalisation has sent the first
  // final status and its event, which stand.
  if (!agent || !agent->BeginStop()) co_return;
  if (!agent->TryChangeStatus(AgentStatus::Starting, AgentStatus::Completed) &&
      !agent->TryChangeStatus(AgentStatus::Running, AgentStatus::Completed))
    co_return;
  auto& hub = services_.Hub;
  try {
    LogStopping(log_, agentId);
    agent->SetPendingEndReason(AgentEndReason::AgentStopped);
    FireAndForget(hub.AgentStatusChangedAsync(agentId, "Completed", agent->SessionId));
    const core::AgentRunStopped stopped({.Reason = "user", .ExitCode = std::nullopt});
    FireAndForget(hub.AppendAgentRunEventAsync(agentId, stopped));

    // One unit under one deadline: a program that reads nothing cannot hold the stop in its writes.
    try {
      asio::steady_timer window(loop_, timings_.GracefulExitWindow);
      co_await (GracefulExitAsync(agent) || window.async_wait(asio::use_awaitable));
    } catch (...) {
      // The shutdown cancels a running stop: it ends the agent itself.
      if (Stopping() && platform::IsOperationCanceled(std::current_exception())) throw;
      LogGracefulExitFailed(log_, std::current_exception(), agentId);
    }
    if (!agent->Process->HasExited()) {
      const double seconds = std::chrono::duration<double>(timings_.GracefulExitWindow).count();
      LogGracefulExitTimedOut(log_, seconds, agentId);
    }
    co_await EndServerSessionAsync(*agent, true);
    agent->ReadCts.RequestStop();
    co_await agent->Process->TerminateAsync(timings_.StopTerminateTimeout);
  } catch (...) {
    const auto error = std::current_exception();
    if (!(Stopping() && platform::IsOperationCanceled(error))) LogStopError(log_, error, agentId);
  }
}

asio::awaitable<void> AgentOrchestrator::CleanupAgentAsync(std::string agentId,
                                                           std::shared_ptr<AgentInstance> expected) {
  std::shared_ptr<AgentInstance> agent = expected ? expected : FindAgent(agentId);
  // The removal is the guard: whoever removes the record cleans it up, once.
  if (!agent || !RemoveAgent(agentId, agent)) co_return;
  co_await DisposeProcessAsync(agent);
  std::vector<std::shared_ptr<AgentInstance>> one(1, std::move(agent));
  co_await CleanupLeftoversAsync(std::move(one));
}

asio::awaitable<void> AgentOrchestrator::DisposeProcessAsync(std::shared_ptr<AgentInstance> agent) {
  try {
    co_await agent->Process->DisposeAsync();
  } catch (...) {
    LogCleanupStepFailed(log_, std::current_exception(), StepDisposing, agent->Id);
  }
}

asio::awaitable<void> AgentOrchestrator::CleanupLeftoversAsync(
    std::vector<std::shared_ptr<AgentInstance>> agents) {
  if (agents.empty()) co_return;
  // Each launcher once for all of its agents: they share the user's files.
  std::map<IHostedAgentLauncher*, std::vector<AgentLeftovers>> byLauncher;
  for (const auto& agent : agents) {
    const auto launcher = services_.Launchers.find(agent->Vendor);
    if (launcher != services_.Launchers.end() && launcher->second)
      byLauncher[launcher->second.get()].push_back(LeftoversOf(*agent));
  }
  for (const auto& [launcher, leftovers] : byLauncher) {
    // File work on the user's configuration: off the loop.
    IHostedAgentLauncher& which = *launcher;
    const auto cleanup = [&] { which.CleanupAll(leftovers); };
    try {
      co_await services_.Workers.RunAsync(cleanup);
    } catch (...) {
      for (const auto& agent : leftovers)
        LogCleanupStepFailed(log_, std::current_exception(), StepLauncherCleanup, agent.AgentId);
    }
  }
  // All in one batch per repository, however many agents end at once.
  std::vector<WorktreeInfo> worktrees;
  for (const auto& agent : agents) worktrees.push_back(agent->Worktree);
  const auto errors = co_await services_.Worktrees.RemoveAllAsync(std::move(worktrees));
  for (std::size_t i = 0; i < agents.size(); ++i)
    if (errors[i]) LogCleanupStepFailed(log_, errors[i], StepRemovingWorktree, agents[i]->Id);
  if (services_.Records != nullptr) {
    const AgentRecordStore& records = *services_.Records;
    std::vector<std::exception_ptr> failures(agents.size());
    const auto forget = [&] {
      for (std::size_t i = 0; i < agents.size(); ++i) {
        try {
          records.Forget(agents[i]->Worktree.Path);
        } catch (...) {
          failures[i] = std::current_exception();
        }
      }
    };
    // A clean-up that the shutdown cuts short keeps the records, for the next start.
    co_await services_.Workers.RunAsync(forget);
    for (std::size_t i = 0; i < agents.size(); ++i)
      if (failures[i]) LogForgetRecordFailed(log_, failures[i], agents[i]->Id);
  }
  if (Stopping()) co_return;
  for (const auto& agent : agents) {
    try {
      co_await services_.Hub.AgentUnregisteredAsync(agent->Id);
    } catch (...) {
      const auto error = std::current_exception();
      if (!(Stopping() && platform::IsOperationCanceled(error)))
        LogCleanupStepFailed(log_, error, StepUnregistering, agent->Id);
    }
  }
}

asio::awaitable<void> AgentOrchestrator::RunLauncherCleanupAsync(IHostedAgentLauncher& launcher,
                                                                 AgentLeftovers leftovers) {
  // File work on the user's configuration: off the loop.
  const auto cleanup = [&] { launcher.Cleanup(leftovers); };
  co_await services_.Workers.RunAsync(cleanup);
}

}  // namespace morvantel::daemon
