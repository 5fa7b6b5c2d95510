#include "Morvantel.Cli.Daemon/Launchers/FileSystemOverlay.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "Morvantel.Platform/Core/IoErrors.h"
#include "Morvantel.Platform/Fs/CopyFileData.h"

namespace morvantel::daemon {
namespace {

namespace fs = std::filesystem;
using platform::ThrowIoError;
using platform::fs::OwnedFolder;
using platform::fs::UniqueFd;

constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The subfolder `name` of `folder`, made when missing; nothing when something else (a link, a file) stands
// there, which is never overwritten or followed.
UniqueFd SubfolderOf(int folder, const std::string& name, const fs::path& shownAs) {
  UniqueFd sub(::openat(folder, name.c_str(), FolderFlags));
  if (!sub && errno == ENOENT) {
    if (::mkdirat(folder, name.c_str(), 0755) != 0 && errno != EEXIST)
      ThrowIoError("Cannot create", shownAs, errno);
    sub.reset(::openat(folder, name.c_str(), FolderFlags));
  }
  if (!sub && errno != ELOOP && errno != ENOTDIR) ThrowIoError("Cannot open the folder", shownAs, errno);
  return sub;
}

// The names in the open folder `folder`, without "." and ".."; none when it cannot be listed.
std::vector<std::string> NamesIn(int folder) {
  std::vector<std::string> names;
  UniqueFd listing(::openat(folder, ".", FolderFlags));
  if (!listing) return names;
  DIR* const dir = ::fdopendir(listing.get());
  if (dir == nullptr) return names;
  listing.release();  // the DIR owns it now
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

// Copies the regular file `name` of the source folder `from` to `name` in `folder` unless an entry of that
// name is there.
void CopyIfMissing(int from, int folder, const std::string& name, const fs::path& shownAs) {
  UniqueFd file(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return;  // cannot be accessed (or swapped for a link meanwhile): passed over
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return;
  auto to = OwnedFolder::CreateExclusive(folder, name, status.st_mode & 0777, shownAs);
  if (!to) return;
  try {
    platform::fs::CopyFileData(file.get(), to->get(), shownAs);
    // The umask narrowed the mode given to open; scripts must stay executable.
    if (::fchmod(to->get(), status.st_mode & 0777) != 0)
      ThrowIoError("Cannot set the mode of", shownAs, errno);
  } catch (...) {
    ::unlinkat(folder, name.c_str(), 0);
    throw;
  }
}

void OverlayInto(int source, int destination, const fs::path& shownAs) {
  std::vector<std::string> folders;
  for (const std::string& name : NamesIn(source)) {
    // AT_SYMLINK_NOFOLLOW: a link is judged as a link, never by what it points to.
    struct stat status {};
    if (::fstatat(source, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(status.st_mode)) {
      CopyIfMissing(source, destination, name, shownAs / name);
    } else if (S_ISDIR(status.st_mode)) {
      folders.push_back(name);
    }
  }
  for (const std::string& name : folders) {
    // O_NOFOLLOW again: the folder may have been swapped for a link since it was listed.
    const UniqueFd from(::openat(source, name.c_str(), FolderFlags));
    if (!from) continue;
    const UniqueFd sub = SubfolderOf(destination, name, shownAs / name);
    if (sub) OverlayInto(from.get(), sub.get(), shownAs / name);
  }
}

}  // namespace

void FileSystemOverlay::OverlayDirectory(const fs::path& source, const OwnedFolder& root,
                                         const fs::path& destination) {
  const UniqueFd from(::open(source.c_str(), FolderFlags));
  if (!from) return;
  const UniqueFd folder = root.MakeFolder(destination);
  OverlayInto(from.get(), folder.get(), root.Root() / destination);
}

}  // namespace morvantel::daemon
