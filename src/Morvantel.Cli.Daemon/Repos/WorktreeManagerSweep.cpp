#include "Morvantel.Cli.Daemon/Repos/WorktreeManager.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "Morvantel.Cli.Daemon/Repos/WorktreeFolders.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Core/IoErrors.h"
#include "Morvantel.Platform/Fs/FolderTree.h"
#include "Morvantel.Platform/Fs/UniqueFd.h"

// What a dead run left of its worktrees, and the worktree folders nobody uses.

namespace morvantel::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::fs::UniqueFd;
using platform::logging::LogLevel;
using platform::logging::LogMethod;
using worktree_folders::OpenWorktreesFolder;

namespace {

constexpr LogMethod<std::string_view> LogCleaningUp{LogLevel::Information, "LogCleaningUp",
                                                    "Cleaning up orphaned worktree: {Path}"};
constexpr LogMethod<std::string_view> LogCleanupFailed{LogLevel::Warning, "LogCleanupFailed",
                                                       "Failed to clean up {Path}"};

}  // namespace

std::vector<std::string> WorktreeManager::GitStepMarks(std::string_view runId, std::string_view name) {
  return {std::string(RunIdVariable) + "=" + std::string(runId),
          std::string(WorktreeVariable) + "=" + std::string(name)};
}

asio::awaitable<std::vector<WorktreeManager::Removal>> WorktreeManager::RemoveLeftoversAsync(
    std::vector<WorktreeInfo> planned) {
  co_return co_await RemoveBatchAsync(planned, true);
}

void WorktreeManager::CleanupDirectory(int folder, const fs::path& shownAs,
                                       const std::vector<std::string>& inUse) const {
  for (const auto& entry : platform::fs::EntriesOf(folder, shownAs)) {
    // Real folders only: files stay, and a link is not followed out of the swept place.
    if (!entry.IsFolder) continue;
    const std::string path = (shownAs / entry.Name).string();
    // Exactly: on Linux two paths that differ in case are two folders.
    if (std::find(inUse.begin(), inUse.end(), path) != inUse.end()) continue;
    LogCleaningUp(log_, path);
    try {
      platform::fs::RemoveTreeAt(folder, entry.Name, path);
    } catch (...) {
      LogCleanupFailed(log_, std::current_exception(), path);
    }
  }
}

asio::awaitable<void> WorktreeManager::CleanupOrphanedAsync(std::optional<std::vector<std::string>> inUse) {
  // The fixed folder, and the worktrees folder of each pattern's folder.
  std::vector<fs::path> patterns;
  for (const auto& pattern : config_.AllowedRepos) {
    const std::string folder = DaemonConfig::PatternFolder(pattern);
    if (folder.empty()) continue;
    patterns.emplace_back(folder);
  }
  const std::vector<std::string> used = inUse ? std::move(*inUse) : std::vector<std::string>{};
  // Listing and deleting trees is blocking work: off the loop.
  auto sweep = [&] {
    if (!config_.WorktreeRoot.empty()) {
      // The user's own folder, opened by its path.
      const fs::path root = config_.WorktreeRoot;
      UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (folder) {
        CleanupDirectory(folder.get(), root, used);
      } else if (errno != ENOENT && errno != ENOTDIR) {
        platform::ThrowIoError("Cannot open the folder", root, errno);
      }
    }
    for (const auto& pattern : patterns) {
      const fs::path place = pattern / ".quorvelin" / "worktrees";
      std::optional<UniqueFd> folder;
      try {
        folder = OpenWorktreesFolder(pattern, false);
      } catch (const platform::IoError&) {
        throw;
      } catch (...) {
        // A link on the way: what it leads to is nobody's leftover.
        LogCleanupFailed(log_, std::current_exception(), place.string());
        continue;
      }
      if (folder) CleanupDirectory(folder->get(), place, used);
    }
  };
  co_await workers_.RunAsync(sweep);
}

}  // namespace morvantel::daemon
