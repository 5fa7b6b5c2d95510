/*
 * Path helpers and descriptor-based steps on the agents' worktree folders and on git's worktree
 * registrations. OpenWorktreesFolder yields the descriptor that RemoveWorktreeFolder and
 * WorktreeFolderExists use after PlaceOf splits a path, and that MakeFolderIn and
 * CheckReachesFolder take as `worktrees`. ForgetRegistrations reads each registration's gitdir
 * through SmallFileIn and deletes the matching entries.
 */
#include "Morvantel.Cli.Daemon/Repos/WorktreeFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>

#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Core/IoErrors.h"
#include "Morvantel.Platform/Fs/FolderTree.h"

namespace morvantel::daemon::worktree_folders {

namespace fs = std::filesystem;
using platform::fs::UniqueFd;

namespace {

// O_DIRECTORY fails a non-folder with ENOTDIR, and O_NOFOLLOW fails a final link with ELOOP or
// ENOTDIR; OpenWorktreesFolder tells these apart with fstatat.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Far above any path git writes.
constexpr off_t kMostGitdirBytes = 64 * 1024;

// The bytes of the regular file `name` in the open folder; nothing when it is missing, a link, no regular
// file or too large to name a path.
std::optional<std::string> SmallFileIn(int folder, const char* name) {
  // O_NONBLOCK keeps a FIFO named gitdir from blocking the open; fstat then rejects it.
  UniqueFd file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMostGitdirBytes)
    return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
    // The file can grow after fstat, so the size is checked again while reading.
    if (content.size() > static_cast<std::size_t>(kMostGitdirBytes)) return std::nullopt;
  }
}

}  // namespace

fs::path Resolved(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  if (error) platform::ThrowIoError("Cannot resolve", path, error.value());
  resolved = resolved.lexically_normal();
  // Drops a trailing separator: "/a/b/" becomes "/a/b", while "/" has no relative path and stays
  // as it is.
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

bool IsBelow(const fs::path& inner, const fs::path& outer) {
  // The root already ends in "/". With outer "/a/b", "/a/bc" misses the prefix "/a/b/", and "/a/b"
  // itself is not longer than the prefix.
  const std::string prefix = outer == outer.root_path() ? outer.string() : outer.string() + "/";
  return inner.string().size() > prefix.size() && inner.string().starts_with(prefix);
}

bool Exists(const fs::path& path) {
  std::error_code error;
  // An error gives a status that counts as nonexistent, so it answers false.
  return fs::exists(fs::symlink_status(path, error));
}

std::optional<UniqueFd> OpenWorktreesFolder(const fs::path& repo, bool make) {
  UniqueFd at(::open(repo.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) {
    if (!make && errno == ENOENT) return std::nullopt;
    platform::ThrowIoError("Cannot open the folder", repo, errno);
  }
  fs::path shown = repo;
  // Each turn opens the next name relative to the folder opened before and replaces it: repo, then
  // .quorvelin, then worktrees.
  for (const char* name : {".quorvelin", "worktrees"}) {
    shown /= name;
    // EEXIST passes: whether the name is a real folder is left to the openat that follows.
    if (make && ::mkdirat(at.get(), name, 0755) != 0 && errno != EEXIST)
      platform::ThrowIoError("Cannot create", shown, errno);
    UniqueFd next(::openat(at.get(), name, kFolderFlags));
    if (!next) {
      const int error = errno;
      if (error == ENOENT && !make) return std::nullopt;
      struct stat entry {};
      if ((error == ELOOP || error == ENOTDIR) &&
          ::fstatat(at.get(), name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode)) {
        throw platform::MorvantelError(
            "'" + shown.string() +
            "' is a link: agent worktrees are made only in real folders inside the "
            "repository");
      }
      platform::ThrowIoError("Cannot open the folder", shown, error);
    }
    at = std::move(next);
  }
  return at;
}

std::pair<fs::path, std::string> PlaceOf(const std::string& worktreePath) {
  // Three parent steps drop the name, worktrees and .quorvelin: "/r/.quorvelin/worktrees/agent-1"
  // gives ("/r", "agent-1"); the shape is not checked.
  const fs::path path = fs::absolute(worktreePath).lexically_normal();
  return {path.parent_path().parent_path().parent_path(), path.filename().string()};
}

bool RemoveWorktreeFolder(const std::string& worktreePath) {
  const auto [repo, name] = PlaceOf(worktreePath);
  const auto folder = OpenWorktreesFolder(repo, false);
  return folder && platform::fs::RemoveTreeAt(folder->get(), name, worktreePath);
}

bool WorktreeFolderExists(const std::string& worktreePath) {
  const auto [repo, name] = PlaceOf(worktreePath);
  const auto folder = OpenWorktreesFolder(repo, false);
  struct stat entry {};
  return folder && ::fstatat(folder->get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<std::exception_ptr> ForgetRegistrations(const fs::path& commonDir,
                                                    const std::vector<std::string>& folders) {
  // One slot per folder, null unless deleting its registration failed; an empty list returns
  // before anything is opened.
  std::vector<std::exception_ptr> errors(folders.size());
  if (folders.empty()) return errors;
  UniqueFd common(::open(commonDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!common) platform::ThrowIoError("Cannot open the folder", commonDir, errno);
  const fs::path shown = Resolved(commonDir) / "worktrees";
  UniqueFd registrations(::openat(common.get(), "worktrees", kFolderFlags));
  if (!registrations) {
    if (errno == ENOENT) return errors;
    platform::ThrowIoError("Cannot open the folder", shown, errno);
  }
  std::map<std::string, std::size_t> wanted;
  // Keys are compared as text; a repeated folder keeps its first index, leaving the later slot
  // null.
  for (std::size_t i = 0; i < folders.size(); ++i) wanted.emplace(folders[i] + "/.git", i);
  for (const auto& entry : platform::fs::EntriesOf(registrations.get(), shown)) {
    if (!entry.IsFolder) continue;
    const UniqueFd registration(::openat(registrations.get(), entry.Name.c_str(), kFolderFlags));
    std::optional<std::string> named;
    if (registration) named = SmallFileIn(registration.get(), "gitdir");
    if (!named) continue;
    // Git ends the path with a line break. With worktree.useRelativePaths (git 2.48) it is relative to
    // the entry.
    while (!named->empty() && (named->back() == '\n' || named->back() == '\r')) named->pop_back();
    fs::path path = *named;
    // A relative gitdir is taken from the entry's folder: "../../../x/.git" in
    // "/r/.git/worktrees/a" gives "/r/x/.git".
    if (path.is_relative()) path = (shown / entry.Name / path).lexically_normal();
    const auto match = wanted.find(path.string());
    if (match == wanted.end()) continue;
    try {
      // A failure is kept at that folder's index, and the listing goes on with the other entries.
      platform::fs::RemoveTreeAt(registrations.get(), entry.Name, shown / entry.Name);
    } catch (...) {
      errors[match->second] = std::current_exception();
    }
  }
  return errors;
}

bool MakeFolderIn(int worktrees, const std::string& name, const fs::path& shownAs) {
  if (::mkdirat(worktrees, name.c_str(), 0755) == 0) return true;
  if (errno != EEXIST) platform::ThrowIoError("Cannot create", shownAs, errno);
  return false;
}

void CheckReachesFolder(int worktrees, const std::string& name, const fs::path& path) {
  struct stat entry {};
  struct stat reached {};
  // Compares the device and inode of the name in the open folder, not followed, with what the path
  // reaches following links; a non-folder or any failed stat also throws.
  if (::fstatat(worktrees, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(entry.st_mode) ||
      ::stat(path.c_str(), &reached) != 0 || entry.st_dev != reached.st_dev ||
      entry.st_ino != reached.st_ino) {
    throw platform::MorvantelError("The worktree '" + path.string() +
                                   "' is not the folder made for it in the repository");
  }
}

}  // namespace morvantel::daemon::worktree_folders
