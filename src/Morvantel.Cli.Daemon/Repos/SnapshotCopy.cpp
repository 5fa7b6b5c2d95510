/*
 * Refuses copies of the file-system root, the home folder or any folder above it, and copies a
 * folder tree for an agent. CopyDirectory walks the tree with an explicit stack of source and
 * destination folder pairs, making each destination folder before its entries are queued. Regular
 * files go to CopyRegularFile, which copies by descriptor and restores the permission bits.
 */
#include "Morvantel.Cli.Daemon/Repos/SnapshotCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "Morvantel.Cli.Core/PathHelpers.h"
#include "Morvantel.Cli.Daemon/Repos/WorktreeFolders.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Core/IoErrors.h"
#include "Morvantel.Platform/Fs/CopyFileData.h"
#include "Morvantel.Platform/Fs/UniqueFd.h"

namespace morvantel::daemon::snapshot_copy {

namespace fs = std::filesystem;
using worktree_folders::IsBelow;
using worktree_folders::Resolved;

namespace {

// A regular file with its mode. Opened without following a link and without blocking, and checked again
// once open, so a file swapped for a FIFO after the listing is skipped instead of hanging the copy.
void CopyRegularFile(const fs::path& source, const fs::path& destination) {
  platform::fs::UniqueFd from(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!from) platform::ThrowIoError("Cannot open", source, errno);
  struct stat status {};
  if (::fstat(from.get(), &status) != 0) platform::ThrowIoError("Cannot inspect", source, errno);
  // A non-regular file returns here before the destination is created, so that entry is simply
  // absent from the copy.
  if (!S_ISREG(status.st_mode)) return;
  // Only the permission bits reach open and fchmod: 04755 gives 0755, dropping setuid, setgid and
  // sticky.
  const mode_t mode = status.st_mode & 07777;
  // O_EXCL with O_NOFOLLOW: anything already at the destination, a link included, makes the open
  // fail and the copy throw instead of writing through it.
  platform::fs::UniqueFd to(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
  if (!to) platform::ThrowIoError("Cannot create", destination, errno);
  platform::fs::CopyFileData(from.get(), to.get(), destination);
  // The umask narrowed the mode given to open; scripts must stay executable.
  if (::fchmod(to.get(), mode & 0777) != 0)
    platform::ThrowIoError("Cannot set the mode of", destination, errno);
}

}  // namespace

void RefuseCopyOf(const fs::path& source) {
  const fs::path resolved = Resolved(source);
  const std::string home = core::PathHelpers::HomeDirectory();
  // With no home folder known, only the root check applies.
  const fs::path resolvedHome = home.empty() ? fs::path() : Resolved(home);
  // Home below the source means the source lies above it: with home "/home/u", the source "/home"
  // is refused and "/home/u/work" is not.
  if (resolved == resolved.root_path() ||
      (!home.empty() && (resolved == resolvedHome || IsBelow(resolvedHome, resolved)))) {
    throw platform::MorvantelError(
        "Refusing to copy '" + source.string() +
        "' for an agent: neither the root, the home folder nor a folder above it is copied");
  }
}

void CopyDirectory(const fs::path& source, const fs::path& destination) {
  std::vector<std::pair<fs::path, fs::path>> pending{{source, destination}};
  while (!pending.empty()) {
    const auto [from, to] = std::move(pending.back());
    pending.pop_back();
    for (const auto& entry : fs::directory_iterator(from)) {
      const fs::path name = entry.path().filename();
      const fs::file_status status = entry.symlink_status();
      if (fs::is_symlink(status)) {
        fs::copy_symlink(entry.path(), to / name);
      } else if (fs::is_regular_file(status)) {
        CopyRegularFile(entry.path(), to / name);
      } else if (fs::is_directory(status)) {
        // ".git" is skipped at every depth, ".quorvelin" only directly inside the source, so a
        // nested ".quorvelin" is copied.
        if (name == ".git" || (from == source && name == ".quorvelin")) continue;
        fs::create_directory(to / name);
        pending.emplace_back(entry.path(), to / name);
      }
    }
  }
}

}  // namespace morvantel::daemon::snapshot_copy
