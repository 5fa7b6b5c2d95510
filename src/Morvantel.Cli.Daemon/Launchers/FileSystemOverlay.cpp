#include "Morvantel.Cli.Daemon/Launchers/FileSystemOverlay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "Morvantel.Platform/Fs/CopyFileData.h"
#include "Morvantel.Platform/Fs/IoErrors.h"

namespace morvantel::daemon {
namespace {

namespace fs = std::filesystem;
using platform::fs::OwnedFolder;
using platform::fs::ThrowIoError;
using platform::fs::UniqueFd;

// The subfolder `name` of `folder`, made when missing; nothing when something else (a link, a file) stands
// there, which is never overwritten or followed.
UniqueFd SubfolderOf(int folder, const std::string& name, const fs::path& shownAs) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd sub(::openat(folder, name.c_str(), flags));
  if (!sub && errno == ENOENT) {
    if (::mkdirat(folder, name.c_str(), 0755) != 0 && errno != EEXIST)
      ThrowIoError("Cannot create", shownAs, errno);
    sub.reset(::openat(folder, name.c_str(), flags));
  }
  if (!sub && errno != ELOOP && errno != ENOTDIR) ThrowIoError("Cannot open the folder", shownAs, errno);
  return sub;
}

// Copies the regular file `source` to `name` in `folder` unless an entry of that name is there.
void CopyIfMissing(const fs::path& source, int folder, const std::string& name, const fs::path& shownAs) {
  UniqueFd from(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!from) return;  // cannot be accessed (or swapped for a link meanwhile): passed over
  struct stat status {};
  if (::fstat(from.get(), &status) != 0 || !S_ISREG(status.st_mode)) return;
  auto to = OwnedFolder::CreateExclusive(folder, name, status.st_mode & 0777, shownAs);
  if (!to) return;
  try {
    platform::fs::CopyFileData(from.get(), to->get(), shownAs);
    // The umask narrowed the mode given to open; scripts must stay executable.
    if (::fchmod(to->get(), status.st_mode & 0777) != 0)
      ThrowIoError("Cannot set the mode of", shownAs, errno);
  } catch (...) {
    ::unlinkat(folder, name.c_str(), 0);
    throw;
  }
}

void OverlayInto(const fs::path& source, int destination, const fs::path& shownAs) {
  std::error_code error;
  fs::directory_iterator it(source, error);
  if (error) return;  // cannot be listed: passed over like any entry that cannot be accessed
  std::vector<fs::path> folders;
  for (const fs::directory_entry& entry : it) {
    // symlink_status: a link is judged as a link, never by what it points to.
    const fs::file_status status = entry.symlink_status(error);
    if (error) continue;
    const std::string name = entry.path().filename().string();
    if (fs::is_regular_file(status)) {
      CopyIfMissing(entry.path(), destination, name, shownAs / name);
    } else if (fs::is_directory(status)) {
      folders.push_back(entry.path());
    }
  }
  for (const fs::path& folder : folders) {
    const std::string name = folder.filename().string();
    const UniqueFd sub = SubfolderOf(destination, name, shownAs / name);
    if (sub) OverlayInto(folder, sub.get(), shownAs / name);
  }
}

}  // namespace

void FileSystemOverlay::OverlayDirectory(const fs::path& source, const OwnedFolder& root,
                                         const fs::path& destination) {
  const UniqueFd folder = root.MakeFolder(destination);
  OverlayInto(source, folder.get(), root.Root() / destination);
}

}  // namespace morvantel::daemon
