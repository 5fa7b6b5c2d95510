// The one removal of agents' worktrees, batched per repository: an agent's own clean-up, a failed launch's
// undo, the shutdown and the start-up sweep of a dead run's records all come here.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "Morvantel.Cli.Daemon/Repos/WorktreeFolders.h"
#include "Morvantel.Cli.Daemon/Repos/WorktreeManager.h"
#include "Morvantel.Platform/Async/TaskGroup.h"

namespace morvantel::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using worktree_folders::ForgetRegistrations;
using worktree_folders::PlaceOf;
using worktree_folders::RemoveWorktreeFolder;
using worktree_folders::Resolved;
using worktree_folders::WorktreeFolderExists;

namespace {

// Branches per `branch -D`: far below any limit on a command line.
constexpr std::size_t kBranchesPerCall = 256;

// Git lists a worktree by the path it resolved when it made it; the name alone tells it.
std::string ListedSuffix(const WorktreeInfo& worktree) {
  return "/.quorvelin/worktrees/" + PlaceOf(worktree.Path).second;
}

bool IsListed(const std::vector<std::string>& registered, const WorktreeInfo& worktree) {
  const std::string suffix = ListedSuffix(worktree);
  return std::any_of(registered.begin(), registered.end(),
                     [&](const std::string& path) { return path.ends_with(suffix); });
}

}  // namespace

asio::awaitable<std::vector<WorktreeManager::Removal>> WorktreeManager::RemoveBatchAsync(
    const std::vector<WorktreeInfo>& worktrees, bool check) {
  // Shared with the repositories' tasks, which a cancelled caller leaves to end on their own.
  struct Batch {
    std::vector<WorktreeInfo> Worktrees;
    std::vector<Removal> Results;
  };
  const auto batch = std::make_shared<Batch>(Batch{worktrees, std::vector<Removal>(worktrees.size())});
  std::map<std::string, std::vector<std::size_t>> byRepository;
  for (std::size_t i = 0; i < worktrees.size(); ++i) byRepository[worktrees[i].SourceRepo].push_back(i);
  platform::TaskGroup repositories(co_await asio::this_coro::executor, [](std::exception_ptr) {});
  for (auto& [repo, items] : byRepository) {
    repositories.Spawn([](WorktreeManager& self, std::shared_ptr<Batch> batch, std::string repo,
                          std::vector<std::size_t> items, bool check) -> asio::awaitable<void> {
      co_await self.RemoveInRepositoryAsync(std::move(repo), batch->Worktrees, std::move(items),
                                            batch->Results, check);
    }(*this, batch, repo, std::move(items), check));
  }
  co_await repositories.JoinAsync();
  co_return batch->Results;
}

asio::awaitable<void> WorktreeManager::RemoveInRepositoryAsync(std::string repo,
                                                               const std::vector<WorktreeInfo>& all,
                                                               std::vector<std::size_t> items,
                                                               std::vector<Removal>& results, bool check) {
  const auto failAll = [&](const std::vector<std::size_t>& which, std::exception_ptr error) {
    for (const std::size_t i : which) results[i].Error = error;
  };
  std::error_code missing;
  // With the repository gone, so is all of it.
  if (!fs::exists(repo, missing) && !missing) co_return;

  // An agent that swapped its folder for a link to another folder loses the link only.
  auto removeFolders = [&] {
    for (const std::size_t i : items) {
      if (all[i].Path.empty()) continue;
      try {
        RemoveWorktreeFolder(all[i].Path);
      } catch (...) {
        results[i].Error = std::current_exception();
      }
    }
  };
  co_await workers_.RunAsync(removeFolders);

  // The worktrees whose folder went: git forgets them now, and no other (see ForgetRegistrations).
  std::vector<std::size_t> registered;
  for (const std::size_t i : items)
    if (!all[i].Path.empty() && !all[i].IsStandalone && !results[i].Error) registered.push_back(i);
  if (!registered.empty()) {
    try {
      std::string commonDir = co_await RunGitAsync(
          repo, git_.Timeout, Args("rev-parse", "--path-format=absolute", "--git-common-dir"));
      if (commonDir.ends_with('\n')) commonDir.pop_back();
      std::vector<std::exception_ptr> errors;
      // As git resolved them when it made them, but for the folder's own name: a link may stand there.
      auto forget = [&] {
        std::vector<std::string> folders;
        for (const std::size_t i : registered) {
          const auto [at, name] = PlaceOf(all[i].Path);
          folders.push_back((Resolved(at / ".quorvelin" / "worktrees") / name).string());
        }
        errors = ForgetRegistrations(commonDir, folders);
      };
      const std::function<asio::awaitable<void>()> inTurn = [&]() -> asio::awaitable<void> {
        co_await workers_.RunAsync(forget);
      };
      co_await InRepositoryTurnAsync(repo, inTurn);
      for (std::size_t k = 0; k < registered.size(); ++k)
        if (errors[k]) results[registered[k]].Error = errors[k];
    } catch (...) {
      // A folder that is no repository any more (its .git deleted) has nothing to forget; with `check` the
      // listing below tells what git still holds.
      if (!check) failAll(registered, std::current_exception());
    }
  }

  // The branches and refs of the worktrees that went; those of one that stays would be in use.
  std::vector<std::string> branches;
  for (const std::size_t i : items)
    if (!results[i].Error && !all[i].Branch.empty()) branches.push_back(all[i].Branch);
  for (std::size_t from = 0; from < branches.size(); from += kBranchesPerCall) {
    std::vector<std::string> arguments = Args("branch", "-D", "--");
    const std::size_t to = std::min(branches.size(), from + kBranchesPerCall);
    arguments.insert(arguments.end(), branches.begin() + static_cast<std::ptrdiff_t>(from),
                     branches.begin() + static_cast<std::ptrdiff_t>(to));
    co_await RunGitBestEffortAsync(repo, std::move(arguments));
  }
  // All refs in one transaction, NUL-separated so that no name can add a command; deleting one that is not
  // there is no failure.
  std::string deletions;
  for (const std::size_t i : items) {
    if (results[i].Error || !all[i].FetchedRef || all[i].FetchedRef->empty()) continue;
    deletions += "delete " + *all[i].FetchedRef;
    deletions += std::string(2, '\0');
  }
  if (!deletions.empty()) {
    try {
      co_await RunGitCommandAsync(repo, git_.Timeout, Args("update-ref", "-z", "--stdin"), {},
                                  std::move(deletions));
    } catch (...) {
      // Best effort, as the branches: what stays is answered below.
    }
  }
  if (!check) co_return;

  // What is left, asked afresh: a step above may have failed without a word.
  std::vector<char> standing(all.size(), 0);
  auto stands = [&] {
    for (const std::size_t i : items)
      if (!all[i].Path.empty()) standing[i] = WorktreeFolderExists(all[i].Path) ? 1 : 0;
  };
  std::vector<std::string> listed;
  std::vector<std::string> refs;
  std::set<std::string> existing;
  try {
    co_await workers_.RunAsync(stands);
    listed = co_await RegisteredWorktreesAsync(repo);
    for (const std::size_t i : items) {
      if (!all[i].Branch.empty()) refs.push_back("refs/heads/" + all[i].Branch);
      if (all[i].FetchedRef && !all[i].FetchedRef->empty()) refs.push_back(*all[i].FetchedRef);
    }
    existing = co_await ExistingRefsAsync(repo, std::move(refs));
  } catch (...) {
    failAll(items, std::current_exception());
    co_return;
  }
  for (const std::size_t i : items) {
    auto& left = results[i].Left;
    if (standing[i]) left.push_back("its folder");
    if (!all[i].Path.empty() && IsListed(listed, all[i])) left.push_back("its registration");
    if (!all[i].Branch.empty() && existing.contains("refs/heads/" + all[i].Branch))
      left.push_back("the branch " + all[i].Branch);
    if (all[i].FetchedRef && existing.contains(*all[i].FetchedRef))
      left.push_back("the ref " + *all[i].FetchedRef);
  }
}

asio::awaitable<std::vector<std::string>> WorktreeManager::RegisteredWorktreesAsync(const std::string& repo) {
  std::vector<std::string> paths;
  // Git answers no list outside a repository, where none of it can be.
  const auto listing = co_await GitListingAsync(repo, Args("worktree", "list", "--porcelain"));
  if (!listing) co_return paths;
  const std::string& text = *listing;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    if (line.starts_with("worktree ")) paths.emplace_back(line.substr(9));
    at = end + 1;
  }
  co_return paths;
}

asio::awaitable<std::set<std::string>> WorktreeManager::ExistingRefsAsync(const std::string& repo,
                                                                          std::vector<std::string> refs) {
  std::set<std::string> existing;
  if (refs.empty()) co_return existing;
  const std::set<std::string> wanted(refs.begin(), refs.end());
  // Their folders, each once: git matches every ref against every pattern it is given.
  std::set<std::string> folders;
  for (const auto& ref : wanted) folders.insert(ref.substr(0, ref.rfind('/') + 1));
  std::vector<std::string> arguments = Args("for-each-ref", "--format=%(refname)", "--");
  arguments.insert(arguments.end(), folders.begin(), folders.end());
  const auto listing = co_await GitListingAsync(repo, std::move(arguments));
  if (!listing) co_return existing;
  const std::string& text = *listing;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string ref = text.substr(at, end - at);
    if (wanted.contains(ref)) existing.insert(std::move(ref));
    at = end + 1;
  }
  co_return existing;
}

}  // namespace morvantel::daemon
