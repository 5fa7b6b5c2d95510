#pragma once
// The record of one hosted agent: what it was launched with, its program, its worktree, its replay buffer
// and the state of its run. The orchestrator's table, the agent's output reader and the hub command handlers
// share one record (std::shared_ptr).
//
// The launch values never change. Status, LastOutputAt, HasReceivedOutput, PendingEndReason and RunStarted
// are written by several tasks (launch, reader, stop, finalisation) without a common lock: each is one atomic
// value, so a reader sees the old or the new one, and TryChangeStatus lets a writer change the status only
// from the one it expects. McpConfigPath is set once, before the record is shared.
//
// One stop per agent: the first request to stop it (the server's, the stuck rule's) marks the record, and
// every later request finds the mark and does nothing; of the stop handlers that run, only the first one
// that claims the stop goes on.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Morvantel.Cli.Daemon/Agents/TerminalOutputBuffer.h"
#include "Morvantel.Cli.Daemon/Pty/IPtyProcess.h"
#include "Morvantel.Cli.Daemon/Repos/WorktreeInfo.h"
#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Async/Clock.h"

namespace morvantel::daemon {

enum class AgentStatus { Starting, Running, Completed, Failed };
// "Starting", "Running", "Completed", "Failed": the texts the server is told.
std::string_view AgentStatusText(AgentStatus status) noexcept;

// What the server-side session is told when the run ends.
enum class AgentEndReason { AgentExited, AgentStopped };
// "agent_exited", "agent_stopped".
std::string_view AgentEndReasonText(AgentEndReason reason) noexcept;

class AgentInstance {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  AgentInstance(std::string id, std::optional<std::string> prompt, std::optional<std::string> model,
                std::optional<std::string> effort, std::string repoPath, std::string vendor,
                std::shared_ptr<IPtyProcess> process, WorktreeInfo worktree, platform::StopSource readCts,
                const platform::IClock& clock = platform::SystemClock::Instance());
  AgentInstance(const AgentInstance&) = delete;
  AgentInstance& operator=(const AgentInstance&) = delete;

  const std::string Id;
  const std::optional<std::string> Prompt;
  const std::optional<std::string> Model;
  const std::optional<std::string> Effort;
  const std::string RepoPath;
  // "claude" or "codex".
  const std::string Vendor;
  const std::shared_ptr<IPtyProcess> Process;
  const WorktreeInfo Worktree;
  // Stops the agent's output reader.
  platform::StopSource ReadCts;
  // Nothing sets it: the records built from the agent carry a null session id.
  const std::optional<std::string> SessionId;
  const TimePoint CreatedAt;
  TerminalOutputBuffer OutputBuffer;
  std::optional<std::string> McpConfigPath;

  AgentStatus Status() const noexcept { return status_.load(); }
  void SetStatus(AgentStatus status) noexcept { status_.store(status); }
  // Changes the status only when it is `expected`, so a stop that came first is never undone by a later
  // "Running". Returns whether it changed.
  bool TryChangeStatus(AgentStatus expected, AgentStatus desired) noexcept;
  // Starting or Running.
  bool IsActive() const noexcept;

  TimePoint LastOutputAt() const noexcept { return lastOutputAt_.load(); }
  void SetLastOutputAt(TimePoint at) noexcept { lastOutputAt_.store(at); }
  bool HasReceivedOutput() const noexcept { return hasReceivedOutput_.load(); }
  void SetHasReceivedOutput(bool received) noexcept { hasReceivedOutput_.store(received); }
  AgentEndReason PendingEndReason() const noexcept { return pendingEndReason_.load(); }
  void SetPendingEndReason(AgentEndReason reason) noexcept { pendingEndReason_.store(reason); }
  // Whether the run's start event has been queued: its heartbeats must not reach the server before it.
  bool RunStarted() const noexcept { return runStarted_.load(); }
  void MarkRunStarted() noexcept { runStarted_.store(true); }

  // Marks the agent as being stopped; false when it was marked already.
  bool RequestStop() noexcept;
  bool StopRequested() const noexcept { return stop_.load() != StopState::None; }
  // Claims the stop for the handler that runs it (marking it too); false when another one claimed it.
  bool BeginStop() noexcept;

 private:
  enum class StopState { None, Requested, Begun };

  std::atomic<AgentStatus> status_{AgentStatus::Starting};
  std::atomic<TimePoint> lastOutputAt_;
  std::atomic<bool> hasReceivedOutput_{false};
  std::atomic<bool> runStarted_{false};
  std::atomic<AgentEndReason> pendingEndReason_{AgentEndReason::AgentExited};
  std::atomic<StopState> stop_{StopState::None};
};

}  // namespace morvantel::daemon
