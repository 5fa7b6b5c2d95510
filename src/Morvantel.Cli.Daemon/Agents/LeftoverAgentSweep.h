#pragma once
// At start-up, before agent hosting takes commands: cleans up after the agents that an earlier run of this
// daemon name left behind when it ended without their clean-up, from their records (AgentRecordStore), as
// a stop would. All records at once, so the time it takes grows with what there is to delete, not with
// git's start-up or walks of /proc per record:
//   1. the processes of this user that carry both an agent's id and the dead run's id in their environment
//      (MORVANTEL_AGENT_ID, MORVANTEL_DAEMON_RUN_ID), and the dead run's git steps still making a worktree
//      (WorktreeManager::GitStepMarks), with their descendants, are killed in one search, so no agent of
//      another run or another daemon is touched;
//   2. the launchers' clean-up (the project links, the reviews' MCP configurations, ...), one call per
//      launcher;
//   3. the worktrees' folders and registrations (locked by git when a checkout was cut short), their
//      branches and fetched refs, in one batch per repository (WorktreeManager::RemoveLeftoversAsync);
//   4. each record once none of what it names is left; otherwise what is left is logged and the record stays;
// with one log line per agent. A record names paths that the daemon may delete, so it is acted on only when
// every one of them is what a daemon makes (the shape WorktreeManager::PlannedWorktree gives, inside the
// repository's ".quorvelin/worktrees", the review configuration's name in the temporary folder). A record
// that cannot be read or does not have that shape, or whose run still lives (a predecessor still shutting
// down after it let the lock go), is logged and left alone; it stops nothing else.
//
// Lives on the loop; the /proc walks and file work run on the worker pool.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "Morvantel.Cli.Daemon/Agents/AgentRecordStore.h"
#include "Morvantel.Cli.Daemon/Launchers/IHostedAgentLauncher.h"
#include "Morvantel.Cli.Daemon/Repos/WorktreeManager.h"
#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::daemon {

class LeftoverAgentSweep {
 public:
  static constexpr std::string_view LogCategory = "Morvantel.Cli.Daemon.Agents.LeftoverAgentSweep";
  // The environment entry that names the daemon run an agent belongs to.
  static constexpr std::string_view RunIdVariable = daemon::RunIdVariable;

  struct Services {
    const AgentRecordStore& Records;
    WorktreeManager& Worktrees;
    // By vendor, as the orchestrator has them.
    const std::map<std::string, std::shared_ptr<IHostedAgentLauncher>, std::less<>>& Launchers;
    platform::WorkerPool& Workers;
    // Where review launches put their MCP configuration; absent: ReviewLaunchBuilder's, the temporary
    // folder.
    std::optional<std::filesystem::path> TemporaryFolder = std::nullopt;
  };

  LeftoverAgentSweep(Services services, platform::logging::Logger logger);

  // Never throws: every failure is logged, and the records it concerns stay.
  boost::asio::awaitable<void> RunAsync();

  // Why `record` (in the file `file`) does not name only what a daemon makes; nothing when it does.
  static std::optional<std::string> ProblemOf(const AgentRecord& record, const std::filesystem::path& file,
                                              const std::filesystem::path& temporaryFolder);

 private:
  // Whether the record names a dead run's agent that may be cleaned up; logs why not.
  bool IsDeadRunsAgent(const AgentRecordStore::Entry& entry) const;
  boost::asio::awaitable<void> CleanUpAsync(const std::vector<const AgentRecordStore::Entry*>& dead);

  Services services_;
  platform::logging::Logger log_;
};

}  // namespace morvantel::daemon
