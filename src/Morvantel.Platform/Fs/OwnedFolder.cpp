/*
 * Confines file work to one root folder held open as fd_. Each relative path is split into
 * components, refusing absolute paths and "..", then walked one openat at a time with O_NOFOLLOW,
 * so a symbolic link in the tree is handled as an entry of its own, never passed through. ParentOf
 * turns a path into an open parent descriptor plus the last name, creating folders through
 * MakeFolder when asked. Write, Replace, Remove, RemoveAll and TryRead all work on that pair.
 * ReadFollowingLinksBeneath is the one reader that follows links, and it relies on openat2 to keep
 * them under the root.
 */
#include "Morvantel.Platform/Fs/OwnedFolder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Core/IoErrors.h"
#include "Morvantel.Platform/Fs/FolderTree.h"
#include "Morvantel.Platform/Fs/WriteAll.h"

namespace morvantel::platform::fs {
namespace {

namespace stdfs = std::filesystem;

// Any fstatat failure gives false, so a vanished entry counts as no link.
bool IsLink(int folder, const char* name) {
  struct stat info {};
  return ::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// The components of `relative`; "..", an absolute path or an empty name would leave the folder.
std::vector<std::string> Components(const stdfs::path& relative) {
  // Refused before any walk, because openat ignores the folder descriptor for an absolute path.
  if (relative.is_absolute()) throw IoError("Refusing the absolute path '" + relative.string() + "'");
  std::vector<std::string> names;
  for (const auto& part : relative) {
    const std::string name = part.string();
    // A trailing separator yields an empty part and "." changes nothing: "a/./b/" gives {"a",
    // "b"}.
    if (name.empty() || name == ".") continue;
    if (name == "..") throw IoError("Refusing the path '" + relative.string() + "': it leaves its folder");
    names.push_back(name);
  }
  return names;
}

// The bytes of the file open at `fd`, or nothing when it is no regular file.
std::optional<std::string> ReadRegular(int fd, const stdfs::path& shownAs) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) ThrowIoError("Cannot inspect", shownAs, errno);
  // A FIFO, device or folder reads as nothing instead of throwing.
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowIoError("Cannot read", shownAs, errno);
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

// Removes the entry `name` of `parent` that is no real folder; false when nothing is there.
bool RemoveEntry(int parent, const std::string& name, const stdfs::path& shownAs) {
  struct stat existing {};
  if (::fstatat(parent, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    ThrowIoError("Cannot inspect", shownAs, errno);
  }
  // Only RemoveAll removes folders; a real folder here throws.
  if (S_ISDIR(existing.st_mode)) ThrowIoError("Cannot remove", shownAs, EISDIR);
  if (::unlinkat(parent, name.c_str(), 0) != 0) {
    // The entry was removed by someone else between the stat and the unlink, which counts as
    // nothing removed.
    if (errno == ENOENT) return false;
    ThrowIoError("Cannot remove", shownAs, errno);
  }
  return true;
}

// Walks the tree depth-first, entering only real folders opened O_NOFOLLOW and keeping one
// descriptor per level. It removes every non-folder entry named `wanted`. `relative` builds the
// root-relative path for the result and `shownAs` the full path for messages. For example, files
// "lock" and "a/lock" give both paths in listing order.
void RemoveNamedBelow(int fd, const stdfs::path& relative, const stdfs::path& shownAs,
                      const std::string& wanted, std::vector<stdfs::path>& removed) {
  for (const FolderEntry& entry : EntriesOf(fd, shownAs)) {
    const stdfs::path at = shownAs / entry.Name;
    if (entry.IsFolder) {
      UniqueFd folder(::openat(fd, entry.Name.c_str(), kFolderOpenFlags));
      if (!folder) ThrowIoError("Cannot open the folder", at, errno);
      RemoveNamedBelow(folder.get(), relative / entry.Name, at, wanted, removed);
    } else if (entry.Name == wanted && RemoveEntry(fd, entry.Name, at)) {
      removed.push_back(relative / entry.Name);
    }
  }
}

void WriteWhole(int fd, std::string_view content, const stdfs::path& shownAs) {
  const auto written = WriteAll(fd, content);
  if (written.Error != 0) ThrowIoError("Cannot write", shownAs, written.Error);
}

}  // namespace

OwnedFolder::OwnedFolder(stdfs::path root) : root_(std::move(root)) {
  // The walks start from this descriptor, so later renames of the root path do not change which
  // folder is used.
  fd_.reset(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd_) ThrowIoError("Cannot open the folder", root_, errno);
}

UniqueFd OwnedFolder::MakeFolder(const stdfs::path& relative, mode_t mode) const {
  // A duplicate, so moving `current` down the tree never closes fd_.
  UniqueFd current(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!current) ThrowIoError("Cannot open the folder", root_, errno);
  stdfs::path at = root_;
  for (const std::string& name : Components(relative)) {
    at /= name;
    // A few rounds: something else may make or remove the entry between two steps.
    for (int round = 0;; ++round) {
      UniqueFd next(::openat(current.get(), name.c_str(), kFolderOpenFlags));
      if (next) {
        current = std::move(next);
        break;
      }
      const int error = errno;
      if (round == 3) ThrowIoError("Cannot open the folder", at, error);
      if (error == ENOENT) {
        // EEXIST means another process created the folder meanwhile; the next round opens it.
        if (::mkdirat(current.get(), name.c_str(), mode) != 0 && errno != EEXIST)
          ThrowIoError("Cannot create", at, errno);
      } else if ((error == ELOOP || error == ENOTDIR) && IsLink(current.get(), name.c_str())) {
        // The link is the owned folder's own entry; where it points is not.
        if (::unlinkat(current.get(), name.c_str(), 0) != 0 && errno != ENOENT)
          ThrowIoError("Cannot remove the link", at, errno);
      } else if (error == ENOTDIR) {
        // A file or other non-folder where a folder is needed is refused, never removed.
        ThrowIoError("Refusing to write below", at, ENOTDIR);
      } else {
        ThrowIoError("Cannot open the folder", at, error);
      }
    }
  }
  return current;
}

std::pair<UniqueFd, std::string> OwnedFolder::ParentOf(const stdfs::path& relative, bool create) const {
  std::vector<std::string> names = Components(relative);
  // A path made only of "." or empty parts leaves no last name.
  if (names.empty()) throw IoError("Refusing the path '" + relative.string() + "': it names no file");
  std::string name = std::move(names.back());
  names.pop_back();
  stdfs::path parent;
  for (const auto& part : names) parent /= part;
  if (create) return {MakeFolder(parent), std::move(name)};
  UniqueFd current(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!current) ThrowIoError("Cannot open the folder", root_, errno);
  for (const auto& part : names) {
    UniqueFd next(::openat(current.get(), part.c_str(), kFolderOpenFlags));
    if (!next) {
      // Without create, a missing folder, or a link or file on the way, gives an empty descriptor,
      // which Remove, RemoveAll and TryRead read as nothing there.
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return {UniqueFd(), std::move(name)};
      ThrowIoError("Cannot open the folder", root_ / parent, errno);
    }
    current = std::move(next);
  }
  return {std::move(current), std::move(name)};
}

void OwnedFolder::Write(const stdfs::path& relative, std::string_view content, mode_t newFileMode) const {
  const stdfs::path shownAs = root_ / relative;
  const auto [folder, name] = ParentOf(relative, true);
  // O_NONBLOCK keeps a FIFO at the name from blocking the open; O_NOFOLLOW makes a link fail with
  // ELOOP.
  constexpr int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd file(::openat(folder.get(), name.c_str(), flags, newFileMode));
  // A link at the name is the folder's own entry, so it is removed and the file is created afresh;
  // O_EXCL makes a link put back meanwhile fail instead of being followed.
  if (!file && errno == ELOOP) {
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT)
      ThrowIoError("Cannot remove the link", shownAs, errno);
    file.reset(::openat(folder.get(), name.c_str(), flags | O_EXCL, newFileMode));
  }
  if (!file) ThrowIoError("Cannot write", shownAs, errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) ThrowIoError("Cannot inspect", shownAs, errno);
  // A FIFO or device that opened is refused here; EINVAL only supplies the message text.
  if (!S_ISREG(info.st_mode)) ThrowIoError("Refusing to write", shownAs, EINVAL);
  WriteWhole(file.get(), content, shownAs);
}

void OwnedFolder::Replace(const stdfs::path& relative, std::string_view content,
                          const std::string& temporaryName, mode_t newFileMode) const {
  const stdfs::path shownAs = root_ / relative;
  const auto [folder, name] = ParentOf(relative, true);
  mode_t mode = newFileMode;
  struct stat existing {};
  if (::fstatat(folder.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(existing.st_mode)) ThrowIoError("Cannot replace", shownAs, EISDIR);
    // Only a regular file's permission bits are kept; a link or other entry at the name takes
    // newFileMode.
    if (S_ISREG(existing.st_mode)) mode = existing.st_mode & 07777;
  }
  // The caller picks temporaryName; O_EXCL makes an existing entry of that name fail with EEXIST
  // instead of being reused.
  UniqueFd file(::openat(folder.get(), temporaryName.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) ThrowIoError("Cannot create a temporary file for", shownAs, errno);
  bool renamed = false;
  try {
    WriteWhole(file.get(), content, shownAs);
    if (::fchmod(file.get(), mode) != 0) ThrowIoError("Cannot set the mode of", shownAs, errno);
    if (::fsync(file.get()) != 0) ThrowIoError("Cannot flush", shownAs, errno);
    file.reset();
    // renameat replaces a link at the name, never what it points to.
    if (::renameat(folder.get(), temporaryName.c_str(), folder.get(), name.c_str()) != 0)
      ThrowIoError("Cannot replace", shownAs, errno);
    renamed = true;
  } catch (...) {
    // Until the rename, the temporary name still holds this file; afterwards the name belongs to
    // nothing of ours.
    if (!renamed) ::unlinkat(folder.get(), temporaryName.c_str(), 0);
    throw;
  }
}

bool OwnedFolder::Remove(const stdfs::path& relative) const {
  const auto [folder, name] = ParentOf(relative, false);
  // An empty descriptor returns false without touching anything.
  return folder && RemoveEntry(folder.get(), name, root_ / relative);
}

bool OwnedFolder::RemoveAll(const stdfs::path& relative) const {
  const auto [folder, name] = ParentOf(relative, false);
  // RemoveTreeAt works by descriptor, so a link inside the tree loses only the link.
  return folder && RemoveTreeAt(folder.get(), name, root_ / relative);
}

std::vector<stdfs::path> OwnedFolder::RemoveEveryNamed(const std::string& name) const {
  std::vector<stdfs::path> removed;
  // An empty relative path at the root makes every result root-relative.
  RemoveNamedBelow(fd_.get(), {}, root_, name, removed);
  return removed;
}

// O_EXCL with O_NOFOLLOW never follows an existing entry, link or not; any existing entry gives
// nothing, and other failures throw.
std::optional<UniqueFd> OwnedFolder::CreateExclusive(int folder, const std::string& name, mode_t mode,
                                                     const stdfs::path& shownAs) {
  UniqueFd file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file) {
    if (errno == EEXIST) return std::nullopt;
    ThrowIoError("Cannot create", shownAs, errno);
  }
  return file;
}

std::optional<std::string> OwnedFolder::TryRead(const stdfs::path& relative) const {
  const stdfs::path shownAs = root_ / relative;
  const auto [folder, name] = ParentOf(relative, false);
  if (!folder) return std::nullopt;
  UniqueFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    // A link at the last name reads as nothing, not as the file it points to.
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO) return std::nullopt;
    ThrowIoError("Cannot open", shownAs, errno);
  }
  return ReadRegular(file.get(), shownAs);
}

OwnedFolder::FollowedRead OwnedFolder::ReadFollowingLinksBeneath(const stdfs::path& relative) const {
  const stdfs::path shownAs = root_ / relative;
  Components(relative);  // refuses an absolute path and one that climbs out
  struct open_how how {};
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  // RESOLVE_BENEATH makes the kernel fail any resolution that would leave fd_, links included;
  // RESOLVE_NO_MAGICLINKS refuses magic links.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long opened = ::syscall(SYS_openat2, fd_.get(), relative.c_str(), &how, sizeof how);
  if (opened < 0) {
    // ENOENT, ENOTDIR: nothing there, or a link to nothing inside. EXDEV: a link leads out (an absolute
    // one always does); ELOOP: a loop.
    if (errno == ENOENT || errno == ENOTDIR || errno == ENXIO) return {};
    // The second value is true when reading stopped at a link: here, one that leads out or loops.
    if (errno == EXDEV || errno == ELOOP) return {std::nullopt, true};
    if (errno != ENOSYS && errno != EPERM) ThrowIoError("Cannot open", shownAs, errno);
    // A kernel without openat2 (or a filter that forbids it): only a file reached without links is read.
    const auto [folder, name] = ParentOf(relative, false);
    // In this case true also covers a missing folder on the way, because ParentOf does not tell
    // the two apart.
    if (!folder) return {std::nullopt, true};
    // TryRead refuses a link at the last name, and IsLink reports whether one is there.
    return {TryRead(relative), IsLink(folder.get(), name.c_str())};
  }
  const UniqueFd file(static_cast<int>(opened));
  // The file may have been reached through links inside the root; a non-regular file still reads
  // as nothing.
  return {ReadRegular(file.get(), shownAs), false};
}

}  // namespace morvantel::platform::fs
