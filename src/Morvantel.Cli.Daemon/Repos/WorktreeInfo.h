#pragma once
// The git worktree (or standalone copy) made for one agent.
// A value: WorktreeManager makes it, the agent's record and the launcher's context keep copies.

#include <optional>
#include <string>

namespace morvantel::daemon {

struct WorktreeInfo {
  // Full path of the agent's folder.
  std::string Path;
  // "quorvelin/<name>", or empty for a standalone copy.
  std::string Branch;
  // The repository path of the launch, as given.
  std::string SourceRepo;
  bool IsStandalone = false;
  // "refs/morvantel/review/<name>" when a ref was fetched for the worktree.
  std::optional<std::string> FetchedRef;
  bool operator==(const WorktreeInfo&) const = default;
};

}  // namespace morvantel::daemon
