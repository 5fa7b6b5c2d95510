#pragma once
// The agents' folders "<repository>/.quorvelin/worktrees/<name>", reached by descriptor: every folder below
// the repository is opened with O_NOFOLLOW relative to the one above it, so a repository that commits
// ".quorvelin" (or the worktrees folder in it) as a link never has folders made, or deleted, where the link
// points. The repository folder itself is the user's own and is opened by its path.
//
// Blocking file work, every descriptor O_CLOEXEC; callable from any thread, no state.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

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

// Makes the folder `name` in the open worktrees folder; false when something of that name was there.
bool MakeFolderIn(int worktrees, const std::string& name, const std::filesystem::path& shownAs);

// Git and the copy reach the new folder by its path: that path must lead to the real folder `name` of the
// open worktrees folder, not to one a link swapped in meanwhile leads to. Throws MorvantelError when not.
void CheckReachesFolder(int worktrees, const std::string& name, const std::filesystem::path& path);

}  // namespace morvantel::daemon::worktree_folders
