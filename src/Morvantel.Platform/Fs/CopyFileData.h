#pragma once
// Copies a regular file's bytes from one descriptor to another, keeping its holes: a sparse file (a disk
// image, a core dump) takes no more room in the copy than in the original, and its holes are not read.

#include <filesystem>

namespace morvantel::platform::fs {

// Copies the data of `from` (a regular file, read from its start) into `to` (an empty regular file) at
// the same offsets, then gives `to` the size of `from`. Only the extents that hold data are copied
// (SEEK_DATA / SEEK_HOLE), in the kernel where it can (copy_file_range). Throws IoError naming `shownAs`.
void CopyFileData(int from, int to, const std::filesystem::path& shownAs);

}  // namespace morvantel::platform::fs
