#pragma once
// The standalone copy an agent gets of a folder without a commit to start a worktree from.
//
// Blocking file work: runs on a worker; no state.

#include <filesystem>

namespace morvantel::daemon::snapshot_copy {

// Copying the profile folder, a folder above it or the whole file system would hand every secret of the
// user to the agent: throws MorvantelError for those.
void RefuseCopyOf(const std::filesystem::path& source);

// Folders and files of `source` into `destination`, without any ".git" folder and without the top-level
// ".quorvelin" folder, which holds `destination` itself. Links are copied as links, never followed, so no
// link can lead the copy into its destination, around in a loop or to a file outside the folder; FIFOs,
// sockets and devices are left out.
void CopyDirectory(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace morvantel::daemon::snapshot_copy
