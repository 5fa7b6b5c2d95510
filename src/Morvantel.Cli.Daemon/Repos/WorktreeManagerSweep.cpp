#include "Morvantel.Cli.Daemon/Repos/WorktreeManager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "Morvantel.Cli.Daemon/Repos/WorktreeFolders.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Fs/FolderTree.h"
#include "Morvantel.Platform/Fs/IoErrors.h"
#include "Morvantel.Platform/Fs/UniqueFd.h"
#include "Morvantel.Platform/Process/MarkedProcesses.h"

// What a dead run left of its worktrees, and the worktree folders nobody uses.

namespace morvantel::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::fs::UniqueFd;
using platform::logging::LogLevel;
using platform::logging::LogMethod;
using worktree_folders::OpenWorktreesFolder;
using worktree_folders::PlaceOf;
using worktree_folders::RemoveWorktreeFolder;
using worktree_folders::WorktreeFolderExists;

namespace {

constexpr LogMethod<std::string_view> LogCleaningUp{LogLevel::Information, "LogCleaningUp",
                                                    "Cleaning up orphaned worktree: {Path}"};
constexpr LogMethod<std::string_view> LogCleanupFailed{LogLevel::Warning, "LogCleanupFailed",
                                                       "Failed to clean up {Path}"};
constexpr LogMethod<std::size_t, std::string_view> LogLeftoverGitEnded{
    LogLevel::Information, "LogLeftoverGitEnded",
    "Ended {Count} processes of an earlier run's git still making the worktree {Path}"};

// How long the ended git steps of a dead run get to be gone before their worktree goes.
constexpr std::chrono::seconds kGitExitWait{2};

// The marks a worktree's git steps carry in their environment, with their run's id.
std::vector<std::string> GitStepMarks(std::string_view runId, std::string_view name) {
  return {std::string(RunIdVariable) + "=" + std::string(runId),
          std::string(WorktreeManager::WorktreeVariable) + "=" + std::string(name)};
}

}  // namespace

asio::awaitable<std::vector<std::string>> WorktreeManager::RemoveLeftoverAsync(WorktreeInfo planned,
                                                                               std::string runId) {
  const std::string name = PlaceOf(planned.Path).second;
  // A git step of the dead run may still be making the worktree (a slow checkout, a fetch): it would go on
  // writing into the folder, or make the branch or ref after they were deleted.
  if (!runId.empty()) {
    std::size_t ended = 0;
    auto end = [&] {
      ended = platform::process::KillMarkedProcesses(GitStepMarks(runId, name), kGitExitWait);
    };
    co_await workers_.RunAsync(end);
    if (ended > 0) LogLeftoverGitEnded(log_, ended, planned.Path);
  }
  std::error_code error;
  // With the repository gone, so is all of it.
  if (!fs::exists(planned.SourceRepo, error) && !error) co_return std::vector<std::string>{};
  auto remove = [&] { RemoveWorktreeFolder(planned.Path); };
  co_await workers_.RunAsync(remove);
  // Forced twice: a worktree whose checkout was cut short stays locked by git ("initializing"). Its folder
  // is gone by now, so git only forgets it.
  co_await RunGitBestEffortAsync(planned.SourceRepo,
                                 Args("worktree", "remove", "--force", "--force", "--", planned.Path));
  if (!planned.Branch.empty())
    co_await RunGitBestEffortAsync(planned.SourceRepo, Args("branch", "-D", "--", planned.Branch));
  if (planned.FetchedRef && !planned.FetchedRef->empty())
    co_await RunGitBestEffortAsync(planned.SourceRepo, Args("update-ref", "-d", "--", *planned.FetchedRef));
  auto left = co_await LeftOfAsync(planned);
  co_return left;
}

asio::awaitable<std::vector<std::string>> WorktreeManager::LeftOfAsync(const WorktreeInfo& planned) {
  std::vector<std::string> left;
  auto stands = [&] { return WorktreeFolderExists(planned.Path); };
  const bool folderStands = co_await workers_.RunAsync(stands);
  if (folderStands) left.push_back("its folder");
  // Git lists a worktree by the path it resolved when it made it; the name alone tells it.
  const std::string suffix = "/.quorvelin/worktrees/" + PlaceOf(planned.Path).second;
  // Git answers no list outside a repository, where none of it can be.
  const auto worktrees =
      co_await GitListingAsync(planned.SourceRepo, Args("worktree", "list", "--porcelain"));
  if (worktrees) {
    const std::string& listed = *worktrees;
    for (std::size_t at = 0; at < listed.size();) {
      std::size_t end = listed.find('\n', at);
      if (end == std::string::npos) end = listed.size();
      const std::string_view line(listed.data() + at, end - at);
      if (line.starts_with("worktree ") && line.ends_with(suffix)) {
        left.push_back("its registration");
        break;
      }
      at = end + 1;
    }
  }
  // Each ref with how it is shown.
  std::vector<std::pair<std::string, std::string>> refs;
  if (!planned.Branch.empty())
    refs.emplace_back("refs/heads/" + planned.Branch, "the branch " + planned.Branch);
  if (planned.FetchedRef && !planned.FetchedRef->empty())
    refs.emplace_back(*planned.FetchedRef, "the ref " + *planned.FetchedRef);
  if (!refs.empty()) {
    std::vector<std::string> arguments = Args("for-each-ref", "--format=%(refname)", "--");
    for (const auto& ref : refs) arguments.push_back(ref.first);
    const auto listed = co_await GitListingAsync(planned.SourceRepo, std::move(arguments));
    for (const auto& [ref, shown] : refs)
      if (listed && listed->find(ref + "\n") != std::string::npos) left.push_back(shown);
  }
  co_return left;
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
    std::string folder = pattern;
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '*')) folder.pop_back();
    // "/*" names the root, not the daemon's current folder.
    if (folder.empty() && !pattern.empty() && pattern.front() == '/') folder = "/";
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
        platform::fs::ThrowIoError("Cannot open the folder", root, errno);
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
