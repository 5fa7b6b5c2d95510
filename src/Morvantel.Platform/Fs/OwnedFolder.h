#pragma once
// Writes below a folder that the caller owns but whose content someone else chose: an agent's worktree, a
// checkout that a repository or a pull request filled, where a symbolic link can stand anywhere and point
// anywhere (`.claude -> ../../../.claude` reaches the user's own checkout from a worktree).
//
// Every path is walked one component at a time from the opened root with O_NOFOLLOW, and the file is made,
// replaced or removed relative to its folder's descriptor, so no link is ever followed and nothing outside
// the root changes:
// - a link where a folder is needed is removed and a real folder made in its place (the link belongs to
//   the owned folder; the folder it pointed to is left alone);
// - a link at a file's own name is replaced by the file (Write, Replace) or removed itself (Remove);
// - anything else in the way (a file where a folder is needed, a folder or a FIFO where a file is) is
//   refused with IoError naming the path and why.
// The root itself is opened by its path, links included: it is the caller's own.
//
// Blocking file work, every descriptor O_CLOEXEC. Not thread-safe for one path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "Morvantel.Platform/Fs/UniqueFd.h"

namespace morvantel::platform::fs {

class OwnedFolder {
 public:
  // Opens `root`, which must be an existing folder (IoError otherwise).
  explicit OwnedFolder(std::filesystem::path root);

  const std::filesystem::path& Root() const noexcept { return root_; }

  // The folder `relative` (empty: the root), made with its missing parents (`mode`, less the umask).
  UniqueFd MakeFolder(const std::filesystem::path& relative, mode_t mode = 0755) const;

  // The bytes of the regular file, or nothing when it is missing, is no regular file or is reached through
  // a link (a link to /dev/zero or a FIFO is never opened).
  std::optional<std::string> TryRead(const std::filesystem::path& relative) const;

  // What a reader that follows links (an agent program reading its configuration) finds at `relative`, the
  // links resolved by the kernel beneath the root (RESOLVE_BENEATH), never by their text. `LeavesRoot`: a
  // link on the way leads out of the root, loops, or the kernel cannot resolve beneath; nothing is opened.
  struct FollowedRead {
    // The bytes of the regular file found; nothing when there is none (a link to nothing inside included).
    std::optional<std::string> Bytes;
    bool LeavesRoot = false;
  };
  FollowedRead ReadFollowingLinksBeneath(const std::filesystem::path& relative) const;

  // Writes `content` in place: the file is created (`newFileMode`) or truncated; its folder is made.
  void Write(const std::filesystem::path& relative, std::string_view content,
             mode_t newFileMode = 0644) const;

  // Replaces the file whole: `content` goes to `temporaryName` beside it (created exclusively, removed on
  // failure), is fsynced and renamed over it. An existing file keeps its mode; a new one gets `newFileMode`.
  void Replace(const std::filesystem::path& relative, std::string_view content,
               const std::string& temporaryName, mode_t newFileMode = 0644) const;

  // Removes the file (a link: the link). False when nothing is there, or when a folder on the way is
  // missing or not a real folder (then nothing below it is ours to remove). A folder is refused.
  bool Remove(const std::filesystem::path& relative) const;

  // Removes whatever stands at `relative`: a file, a link (the link), a FIFO, or a real folder with all it
  // holds (links in it removed, never followed). False when nothing is there, or when a folder on the way is
  // missing or not a real folder.
  bool RemoveAll(const std::filesystem::path& relative) const;

  // Removes every entry named `name` that is not a real folder, in the root and in every real folder below
  // it (links to folders are not entered); the paths removed, relative to the root. One descriptor is open
  // per level of depth.
  std::vector<std::filesystem::path> RemoveEveryNamed(const std::string& name) const;

  // Creates the file exclusively (O_EXCL: an entry of that name, a link included, answers nothing) in the
  // folder `folder` opened by MakeFolder; the descriptor is open for writing. Errors name `shownAs`.
  static std::optional<UniqueFd> CreateExclusive(int folder, const std::string& name, mode_t mode,
                                                 const std::filesystem::path& shownAs);

 private:
  // The folder holding `relative`'s last component, and that component.
  std::pair<UniqueFd, std::string> ParentOf(const std::filesystem::path& relative, bool create) const;

  std::filesystem::path root_;
  UniqueFd fd_;
};

}  // namespace morvantel::platform::fs
