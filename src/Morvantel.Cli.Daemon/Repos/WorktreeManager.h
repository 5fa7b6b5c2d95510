#pragma once
// Gives each hosted agent a folder of its own inside the repository it works on: a git worktree on a new
// branch, or a standalone copy with a repository of its own when the folder has no commit to start from.
// Removes it again when the agent ends, and sweeps leftover worktree folders at start-up. Every removal (an
// agent's, a failed launch's undo, the shutdown's, a dead run's leftovers) is one batch per repository, so
// that many worktrees cost a few git steps there, not a few each. Every git step is a child process with a
// hard limit, run without a terminal it could prompt on.
//
// The first worktree it makes in a repository also keeps the agents' folders out of the user's own
// `git status` and `git add -A` (which would stage each worktree as an embedded repository): unless git
// already ignores it, "/.quorvelin/" (below the repository's top: the folder's own path) is appended to
// info/exclude in git's common folder, once, the user's lines untouched.
//
// No folder of "<repository>/.quorvelin/worktrees/<name>" below the repository may be a link: a repository
// that commits ".quorvelin" (or the worktrees folder in it) as one would have worktrees made, and later
// deleted, wherever it points. The manager makes those folders relative to descriptors opened with
// O_NOFOLLOW and refuses a link with an error that names it, checks that the path git and the copy are
// given reaches the folder it made, and deletes (worktrees, leftovers, the start-up sweep) only by
// descriptor, never through a link. The repository folder itself, the fixed sweep folder and a pattern's
// folder are the user's own and are opened by their paths.
//
// The git steps that make a worktree carry its run's id and the worktree's name in their environment
// (RunIdVariable, WorktreeVariable), so that what a daemon that died left running of them can be found and
// ended by the next start (GitStepMarks) and told from another run's.
//
// Lives on the loop; the copies and recursive deletes run on the worker pool. Keeps no state between calls
// but which folders a git step is running in, which worktrees it made that are still there and which
// repositories it has kept its folders out of.

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "Morvantel.Cli.Daemon/DaemonConfig.h"
#include "Morvantel.Cli.Daemon/Repos/WorktreeInfo.h"
#include "Morvantel.Platform/Async/AsyncSemaphore.h"
#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Morvantel.Platform/Logging/Logger.h"
#include "Morvantel.Platform/Process/ProcessRunner.h"

namespace morvantel::daemon {

// How git is run; tests point it at a stand-in program and shorten the limits.
struct WorktreeGitOptions {
  // A path, or a name looked up on PATH.
  std::string Program = "git";
  std::chrono::milliseconds Timeout = std::chrono::seconds(60);
  std::chrono::milliseconds FetchTimeout = std::chrono::seconds(120);
};

class WorktreeManager {
 public:
  static constexpr std::string_view LogCategory = "Morvantel.Cli.Daemon.Repos.WorktreeManager";
  static constexpr std::chrono::seconds GitTimeout{60};
  static constexpr std::chrono::seconds FetchTimeout{120};
  // The environment entry naming the worktree a git step makes.
  static constexpr std::string_view WorktreeVariable = "MORVANTEL_WORKTREE";

  // `config`, `runner` and `workers` outlive the manager.
  WorktreeManager(const DaemonConfig& config, platform::process::IProcessRunner& runner,
                  platform::WorkerPool& workers, platform::logging::Logger logger,
                  WorktreeGitOptions git = {});

  // A name for a new worktree: "agent-" and 14 hexadecimal digits of a random UUID.
  static std::string NewWorktreeName();
  // The places CreateAsync gives the worktree `name` of `repoPath`: "<repoPath>/.quorvelin/worktrees/<name>"
  // (absolute), the branch "quorvelin/<name>" and, when `refToFetch` is not empty, the fetched ref
  // "refs/morvantel/review/<name>". Whether it becomes a standalone copy is settled only when it is made.
  static WorktreeInfo PlannedWorktree(const std::string& repoPath, const std::string& name,
                                      const std::optional<std::string>& refToFetch);

  // A new worktree (from HEAD, or from `refToFetch` fetched from origin; empty counts as none) or standalone
  // copy of `repoPath`. A ref that git could read as an option or that is no valid ref name is refused
  // before anything runs, a link on the way to the worktree before anything is made. Fails with the failing
  // step's error, after undoing what the earlier steps made. `beforeMaking` (a record of what is about to be
  // made, say) runs beside the first git step, which only reads, and is done before anything is made; its
  // failure is the creation's. In a repository that a worktree was made of from HEAD before, that step is
  // left out and asked only when the making fails.
  boost::asio::awaitable<WorktreeInfo> CreateAsync(
      std::string repoPath, std::optional<std::string> name = {}, std::optional<std::string> refToFetch = {},
      std::function<boost::asio::awaitable<void>()> beforeMaking = {});
  // What the removal of one worktree left.
  struct Removal {
    // Why its folder or its registration could not go (its branch and ref then stay); null when both went.
    std::exception_ptr Error;
    // What still stands afterwards ("its folder", "its registration", "the branch …", "the ref …"); asked
    // by RemoveLeftoversAsync only.
    std::vector<std::string> Left;
  };

  // Removes the folder, and for a worktree its branch (with `deleteBranch`) and its fetched ref. Fails when
  // the folder or the worktree's registration cannot go (the branch and the ref then stay), and without
  // touching anything when the folder holds another worktree that this manager made and has not removed yet
  // or a link lies on the way to it.
  boost::asio::awaitable<void> RemoveAsync(WorktreeInfo info, bool deleteBranch);
  // RemoveAsync with `deleteBranch` for many worktrees at once, in one batch per repository (see
  // RemoveBatchAsync); a worktree below another one of the batch does not hold it back. Answers, in their
  // order, the error each removal failed with, or null. Never throws.
  boost::asio::awaitable<std::vector<std::exception_ptr>> RemoveAllAsync(std::vector<WorktreeInfo> worktrees);
  // What a run of the daemon, now dead, may have left of the worktrees `planned` (records made before the
  // worktree, see PlannedWorktree): their folders and registrations (a locked or half-made one too), their
  // branches and fetched refs, in one batch per repository. The dead run's git steps must have been ended
  // first (GitStepMarks). Answers, in their order, what is still there afterwards; nothing for a worktree
  // whose repository is gone. A link on the way to a folder fails that worktree, deleting nothing of it.
  // Never throws.
  boost::asio::awaitable<std::vector<Removal>> RemoveLeftoversAsync(std::vector<WorktreeInfo> planned);
  // The marks the git steps making the worktree `name` carry in their environment, with their run's id.
  static std::vector<std::string> GitStepMarks(std::string_view runId, std::string_view name);
  // Deletes every worktree folder in the swept places that is not among `inUse` (exact paths). A folder
  // that cannot be deleted, or a pattern's place reached through a link, is logged and left; a swept place
  // that cannot be listed fails the sweep.
  boost::asio::awaitable<void> CleanupOrphanedAsync(std::optional<std::vector<std::string>> inUse = {});

 private:
  struct Undo;
  template <class... T>
  static std::vector<std::string> Args(T&&... arguments) {
    std::vector<std::string> list;
    list.reserve(sizeof...(T));
    (list.emplace_back(std::forward<T>(arguments)), ...);
    return list;
  }
  // Lets one git step at a time run in a repository; dropped when nobody holds or awaits it.
  struct RepositoryGate {
    explicit RepositoryGate(boost::asio::any_io_executor executor) : Gate(std::move(executor), 1) {}
    platform::AsyncSemaphore Gate;
    int Users = 0;
  };

  // Runs `step` in the turn of the repository that `workingDirectory` belongs to: one git step, or one change
  // of git's own files, at a time there.
  boost::asio::awaitable<void> InRepositoryTurnAsync(
      const std::string& workingDirectory, const std::function<boost::asio::awaitable<void>()>& step);
  // Git run in the folder's turn; a step that makes the worktree `worktree` carries its marks. `input`, when
  // given, is its standard input.
  boost::asio::awaitable<platform::process::ProcessRunResult> RunGitCommandAsync(
      const std::string& workingDirectory, std::chrono::milliseconds timeout,
      std::vector<std::string> arguments, std::string_view worktree,
      std::optional<std::string> input = std::nullopt);
  // What git wrote to its standard output.
  boost::asio::awaitable<std::string> RunGitAsync(const std::string& workingDirectory,
                                                  std::chrono::milliseconds timeout,
                                                  std::vector<std::string> arguments,
                                                  std::string_view worktree = {});
  // What git wrote to its standard output, with the git limit; nothing when it exits with another code than
  // 0 (outside a repository, say). Fails on a time-out.
  boost::asio::awaitable<std::optional<std::string>> GitListingAsync(const std::string& workingDirectory,
                                                                     std::vector<std::string> arguments);
  // RunGitAsync with the git limit; every failure is dropped.
  boost::asio::awaitable<void> RunGitBestEffortAsync(const std::string& workingDirectory,
                                                     std::vector<std::string> arguments);
  // Whether git exits with 0; every failure, a time-out or a missing git included, answers false.
  boost::asio::awaitable<bool> GitSucceedsAsync(const std::string& workingDirectory,
                                                std::vector<std::string> arguments);
  // Git's answer to what a new worktree on `branch` asks of `repo` (one rev-parse), "" outside a
  // repository or without git to run. Fails on a time-out.
  boost::asio::awaitable<std::string> AskRepositoryAsync(const std::string& repo, const std::string& branch);
  boost::asio::awaitable<WorktreeInfo> CreateInsideAsync(
      const std::string& repoPath, const std::string& name, const std::optional<std::string>& refToFetch,
      const std::function<boost::asio::awaitable<void>()>& beforeMaking, Undo& undo);
  // The folder made in `worktrees` (the worktrees folder, open), then git's worktree in it, on its branch
  // (from HEAD, or reset to `refToFetch` fetched from origin). `claimBranch`: the branch is the worktree's,
  // and a failure removes it.
  boost::asio::awaitable<WorktreeInfo> AddWorktreeAsync(const std::string& repoPath, const std::string& name,
                                                        const std::optional<std::string>& refToFetch,
                                                        int worktrees, bool claimBranch, Undo& undo);
  // For the repository with the common folder `commonDir`, whose folder `repo` lies at `prefix` below its
  // top. Best effort: a failure is logged, and the launch goes on. Answers the step's key in `excluded_`,
  // there while the line is known to be in place.
  boost::asio::awaitable<std::string> ExcludeWorktreesAsync(const std::string& repo,
                                                            const std::string& commonDir,
                                                            const std::string& prefix);
  boost::asio::awaitable<void> UndoAsync(const Undo& undo);
  // The one removal of worktrees, for many at once. Per repository (side by side), with git's steps there
  // taking their turns: the folders deleted by descriptor on a worker, then one `rev-parse` for git's common
  // folder, in whose "worktrees" folder the registrations of the folders that went (a locked one too) are
  // deleted by descriptor and nothing else, one `branch -D` of the branches and the fetched refs' deletion;
  // with `check`, what is left is asked afterwards. A worktree with an empty path has only its branch and
  // ref deleted; a standalone copy only its folder.
  boost::asio::awaitable<std::vector<Removal>> RemoveBatchAsync(const std::vector<WorktreeInfo>& worktrees,
                                                                bool check);
  boost::asio::awaitable<void> RemoveInRepositoryAsync(std::string repo, const std::vector<WorktreeInfo>& all,
                                                       std::vector<std::size_t> items,
                                                       std::vector<Removal>& results, bool check);
  // The paths that `git worktree list --porcelain` gives in `repo`; nothing outside a repository.
  boost::asio::awaitable<std::vector<std::string>> RegisteredWorktreesAsync(const std::string& repo);
  // The refs among `refs` that `repo` has.
  boost::asio::awaitable<std::set<std::string>> ExistingRefsAsync(const std::string& repo,
                                                                  std::vector<std::string> refs);
  // Blocking: runs on a worker.
  void CleanupDirectory(int folder, const std::filesystem::path& shownAs,
                        const std::vector<std::string>& inUse) const;

  const DaemonConfig& config_;
  platform::process::IProcessRunner& runner_;
  platform::WorkerPool& workers_;
  platform::logging::Logger log_;
  WorktreeGitOptions git_;
  std::map<std::string, std::unique_ptr<RepositoryGate>> gates_;
  // The worktrees made and not removed yet (the agents' own): resolved path → path as made.
  std::map<std::string, std::string> live_;
  // Exclude file and line, for each repository (and folder in it) whose worktrees were kept out.
  std::set<std::string> excluded_;
  // The repositories a worktree of was made from HEAD, and their key in `excluded_`.
  std::map<std::string, std::string> madeFrom_;
};

}  // namespace morvantel::daemon
