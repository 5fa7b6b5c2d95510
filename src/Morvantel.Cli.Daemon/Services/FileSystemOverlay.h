#pragma once
// A recursive copy of a folder onto another that never overwrites: what the user keeps in a repository's
// agent folders (.claude, .codex) fills in what a fresh worktree lacks.

#include <filesystem>

namespace morvantel::daemon {

class FileSystemOverlay {
 public:
  FileSystemOverlay() = delete;

  // Creates `destination` (with parents), copies each regular file of `source` that `destination` lacks, then
  // overlays each subfolder. Symbolic links, FIFOs, sockets and devices are passed over (a FIFO would block
  // the copy), as are entries that cannot be accessed; hidden entries are included. A failed copy ends the
  // overlay with IoError.
  static void OverlayDirectory(const std::filesystem::path& source, const std::filesystem::path& destination);
};

}  // namespace morvantel::daemon
