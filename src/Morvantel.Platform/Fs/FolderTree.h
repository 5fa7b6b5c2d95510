#pragma once
// Lists and deletes folders by descriptor, never following a link. RemoveTreeAt deletes a folder with
// everything in it: each folder below is opened with O_NOFOLLOW relative to the descriptor of the one above
// it and its entries are removed relative to its own descriptor, so a link anywhere in the tree, or swapped
// in for a folder meanwhile, loses the link only and nothing outside the tree changes.
//
// Blocking file work, every descriptor O_CLOEXEC; one descriptor per level of the tree is open at a time.

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <vector>

namespace morvantel::platform::fs {

// How a folder is opened to work below it by descriptor: a link in its place fails instead of being followed.
inline constexpr int kFolderOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct FolderEntry {
  std::string Name;
  // A real folder, not a link to one.
  bool IsFolder = false;
};

// The entries of the open folder `folder`, "." and ".." left out, read whole. Throws IoError naming `shownAs`.
std::vector<FolderEntry> EntriesOf(int folder, const std::filesystem::path& shownAs);

// Removes the entry `name` of the folder open as `folder`: a folder with all it holds, anything else (a link
// included) by itself. False when nothing was there. Throws IoError naming the entry below `shownAs` (the
// path the entry is shown as) that could not be removed.
bool RemoveTreeAt(int folder, const std::string& name, const std::filesystem::path& shownAs);

}  // namespace morvantel::platform::fs
