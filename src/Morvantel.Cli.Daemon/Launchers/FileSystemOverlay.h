#pragma once
// A recursive copy of a folder onto another that never overwrites: what the user keeps in a repository's
// agent folders (.claude, .codex) fills in what a fresh worktree lacks.
// Blocking file work, run on the worker pool; keeps nothing.

#include <filesystem>

#include "Morvantel.Platform/Fs/OwnedFolder.h"

namespace morvantel::daemon {

class FileSystemOverlay {
 public:
  FileSystemOverlay() = delete;

  // Makes `destination` below `root` (a link there is replaced by a real folder, see OwnedFolder), copies
  // each regular file of `source` that `destination` lacks (holes and mode kept), then overlays each
  // subfolder. Every write is relative to the destination's opened folders and never follows a link: an
  // entry of the destination that is a link is left as it is, like any entry that is already there.
  //
  // The source is read the same way, from `source` opened without following a link and then one entry at a
  // time relative to its folders, so nothing outside it is ever read: a repository may commit `source`
  // itself as a link to any folder of the user's (`.claude -> ../secrets`). A `source` that is no real
  // folder (missing, a file, a link) overlays nothing, and nothing is made. Symbolic links, FIFOs, sockets
  // and devices inside it are passed over (a FIFO would block the copy), as are entries that cannot be
  // accessed; hidden entries are included. A failed copy ends the overlay with IoError.
  static void OverlayDirectory(const std::filesystem::path& source, const platform::fs::OwnedFolder& root,
                               const std::filesystem::path& destination);
};

}  // namespace morvantel::daemon
