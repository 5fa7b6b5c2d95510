/*
 * Gives the status and end-reason texts the server is told, and the record's lock-free state
 * changes: the status changes only through compare-and-swap, and the stop mark only moves forward,
 * from None to Requested to Begun.
 */
#include "Morvantel.Cli.Daemon/Agents/AgentInstance.h"

namespace morvantel::daemon {

std::string_view AgentStatusText(AgentStatus status) noexcept {
  switch (status) {
    case AgentStatus::Starting:
      return "Starting";
    case AgentStatus::Running:
      return "Running";
    case AgentStatus::Completed:
      return "Completed";
    case AgentStatus::Failed:
      return "Failed";
  }
  // A value outside the four named statuses also reads as "Failed".
  return "Failed";
}

std::string_view AgentEndReasonText(AgentEndReason reason) noexcept {
  return reason == AgentEndReason::AgentStopped ? "agent_stopped" : "agent_exited";
}

AgentInstance::AgentInstance(std::string id, std::optional<std::string> prompt,
                             std::optional<std::string> model, std::optional<std::string> effort,
                             std::string repoPath, std::string vendor, std::shared_ptr<IPtyProcess> process,
                             WorktreeInfo worktree, platform::StopSource readCts,
                             const platform::IClock& clock)
    : Id(std::move(id)),
      Prompt(std::move(prompt)),
      Model(std::move(model)),
      Effort(std::move(effort)),
      RepoPath(std::move(repoPath)),
      Vendor(std::move(vendor)),
      Process(std::move(process)),
      Worktree(std::move(worktree)),
      ReadCts(std::move(readCts)),
      CreatedAt(clock.UtcNow()),
      lastOutputAt_(clock.UtcNow()) {}

bool AgentInstance::TryChangeStatus(AgentStatus expected, AgentStatus desired) noexcept {
  // On a mismatch the current status is written into the local copy of `expected`; only the
  // returned flag leaves here.
  return status_.compare_exchange_strong(expected, desired);
}

bool AgentInstance::RequestStop() noexcept {
  StopState expected = StopState::None;
  // Succeeds only from None, so a second request, or one after BeginStop, returns false.
  return stop_.compare_exchange_strong(expected, StopState::Requested);
}

bool AgentInstance::BeginStop() noexcept {
  // Sets Begun whatever came before. RequestStop then BeginStop gives true, true; a second
  // BeginStop gives false.
  return stop_.exchange(StopState::Begun) != StopState::Begun;
}

bool AgentInstance::IsActive() const noexcept {
  // One load, so both comparisons test the same status.
  const auto status = status_.load();
  return status == AgentStatus::Starting || status == AgentStatus::Running;
}

}  // namespace morvantel::daemon
