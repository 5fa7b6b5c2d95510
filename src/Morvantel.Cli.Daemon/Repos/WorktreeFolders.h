#pragma once
// The agents' folders "<repository>/.quorvelin/worktrees/<name>", reached by descriptor: every folder below
// the repository is opened with O_NOFOLLOW relative to the one above it, so a repository that commits
// ".quorvelin" (or the worktrees folder in it) as a link never has folders made, or deleted, where the link
// points. The repository folder itself is the user's own and is opened by its path; so is git's common
// folder, where the agents' registrations are deleted the same way.
//
// Blocking file work, every descriptor O_CLOEXEC; callable from any thread, no state.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Morvantel.Platform/Fs/UniqueFd.h"

namespace morvantel::daemon::worktree_folders {

// The folder a path names, without a trailing "/" and with links resolved as far as it exists.
std::filesystem::path Resolved(const std::filesystem::path& path);

// Whether `inner` lies below `outer` (both resolved).
bool IsBelow(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Whether anything (a dangling link included) exists at `path`.
bool Exists(const std::filesystem::path& path);

// The worktrees folder "<repo>/.quorvelin/worktrees", opened without following a link below the repository:
// a repository that commits either folder as a link would have the daemon make (and later delete) its
// agents' folders wherever the link points, out of the repository. The repository itself is opened by its
// path, links included: it is the user's own. With `make`, missing folders are made (0755, less the umask);
// without, a missing one answers nothing. Throws MorvantelError for a link, IoError for anything else.
std::optional<platform::fs::UniqueFd> OpenWorktreesFolder(const std::filesystem::path& repo, bool make);

// The repository and name of a worktree at "<repo>/.quorvelin/worktrees/<name>" (the planned shape).
std::pair<std::filesystem::path, std::string> PlaceOf(const std::string& worktreePath);

// Deletes the worktree folder at `worktreePath`, without following a link on the way to it or in it. False
// when it was not there.
bool RemoveWorktreeFolder(const std::string& worktreePath);

// Whether anything stands at `worktreePath`, asked without following a link on the way.
bool WorktreeFolderExists(const std::string& worktreePath);

// Forgets the worktrees whose folders are `folders` (resolved, as git resolved them when it made them):
// deletes, by descriptor and without following a link below `commonDir` (git's common folder, opened by its
// path), each entry of "<commonDir>/worktrees" whose "gitdir" names "<folder>/.git", a locked one too.
// Nothing else there is touched: git's `worktree prune` would also forget, for good, each worktree of the
// user's whose folder is away for now (on a drive not mounted), and git has no prune of chosen worktrees.
// Answers, in their order, the error each folder's registration could not be deleted with, or null; one that
// was not registered is no failure. Throws IoError when the folder cannot be listed.
std::vector<std::exception_ptr> ForgetRegistrations(const std::filesystem::path& commonDir,
                                                    const std::vector<std::string>& folders);

// Makes the folder `name` in the open worktrees folder; false when something of that name was there.
bool MakeFolderIn(int worktrees, const std::string& name, const std::filesystem::path& shownAs);

// Git and the copy reach the new folder by its path: that path must lead to the real folder `name` of the
// open worktrees folder, not to one a link swapped in meanwhile leads to. Throws MorvantelError when not.
void CheckReachesFolder(int worktrees, const std::string& name, const std::filesystem::path& path);

}  // namespace morvantel::daemon::worktree_folders
