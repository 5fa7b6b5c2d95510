#include "Morvantel.Platform/Fs/FolderTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "Morvantel.Platform/Core/IoErrors.h"
#include "Morvantel.Platform/Fs/UniqueFd.h"

namespace morvantel::platform::fs {
namespace {

namespace stdfs = std::filesystem;

void RemoveEntry(int folder, const std::string& name, bool isFolder, const stdfs::path& shownAs);

// Read whole before anything is removed, so the listing never runs over entries being deleted.
void RemoveContent(int folder, const stdfs::path& shownAs) {
  for (const auto& [name, isFolder] : EntriesOf(folder, shownAs))
    RemoveEntry(folder, name, isFolder, shownAs / name);
}

void RemoveEntry(int folder, const std::string& name, bool isFolder, const stdfs::path& shownAs) {
  if (isFolder) {
    UniqueFd inner(::openat(folder, name.c_str(), kFolderOpenFlags));
    if (inner) {
      // A few rounds: whatever still writes into the folder may add an entry meanwhile.
      for (int round = 0;; ++round) {
        RemoveContent(inner.get(), shownAs);
        if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
        if (errno != ENOTEMPTY || round == 2) ThrowIoError("Cannot remove", shownAs, errno);
      }
    }
    if (errno == ENOENT) return;
    // Swapped for something else since it was listed: removed as what it is now.
    if (errno != ELOOP && errno != ENOTDIR) ThrowIoError("Cannot open the folder", shownAs, errno);
  }
  if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return;
  ThrowIoError("Cannot remove", shownAs, errno);
}

}  // namespace

std::vector<FolderEntry> EntriesOf(int folder, const stdfs::path& shownAs) {
  // A description of its own: a duplicate would share (and move) the offset of `folder`.
  UniqueFd copy(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy) ThrowIoError("Cannot list", shownAs, errno);
  DIR* const listing = ::fdopendir(copy.get());
  if (listing == nullptr) ThrowIoError("Cannot list", shownAs, errno);
  copy.release();
  std::vector<FolderEntry> entries;
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isFolder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      isFolder = ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    entries.push_back({name, isFolder});
  }
  ::closedir(listing);
  if (error != 0) ThrowIoError("Cannot list", shownAs, error);
  return entries;
}

bool RemoveTreeAt(int folder, const std::string& name, const stdfs::path& shownAs) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    ThrowIoError("Cannot inspect", shownAs, errno);
  }
  RemoveEntry(folder, name, S_ISDIR(info.st_mode), shownAs);
  return true;
}

}  // namespace morvantel::platform::fs
