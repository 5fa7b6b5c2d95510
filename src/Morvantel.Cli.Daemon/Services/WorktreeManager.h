#pragma once
// Gives each hosted agent a folder of its own inside the repository it works on: a git worktree on a new
// branch, or a standalone copy with a repository of its own when the folder has no commit to start from.
// Removes it again when the agent ends, and sweeps leftover worktree folders at start-up. Every git step is
// a child process with a hard limit, run without a terminal it could prompt on.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "Morvantel.Cli.Daemon/DaemonConfig.h"
#include "Morvantel.Cli.Daemon/Services/WorktreeInfo.h"
#include "Morvantel.Platform/Logging/Logger.h"
#include "Morvantel.Platform/Process/ProcessRunner.h"

namespace morvantel::daemon {

class WorktreeManager {
 public:
  static constexpr std::chrono::seconds GitTimeout{60};
  static constexpr std::chrono::seconds FetchTimeout{120};

  // `config` and `runner` outlive the manager.
  WorktreeManager(const DaemonConfig& config, platform::process::IProcessRunner& runner,
                  platform::logging::Logger logger);

  // A new worktree (from HEAD, or from `refToFetch` fetched from origin) or standalone copy of `repoPath`.
  // Fails with the failing step's error, after undoing what the earlier steps made.
  boost::asio::awaitable<WorktreeInfo> CreateAsync(std::string repoPath, std::optional<std::string> name = {},
                                                   std::optional<std::string> refToFetch = {});
  // Removes the folder, and for a worktree its branch (with `deleteBranch`) and its fetched ref.
  boost::asio::awaitable<void> RemoveAsync(WorktreeInfo info, bool deleteBranch);
  // Deletes every worktree folder in the swept places that is not among `inUse`.
  boost::asio::awaitable<void> CleanupOrphanedAsync(std::optional<std::vector<std::string>> inUse = {});

 private:
  const DaemonConfig& config_;
  platform::process::IProcessRunner& runner_;
  platform::logging::Logger log_;
};

}  // namespace morvantel::daemon
