#include "Morvantel.Cli.Daemon/Services/FileSystemOverlay.h"

#include <system_error>
#include <vector>

#include "Morvantel.Platform/Fs/IoErrors.h"

namespace morvantel::daemon {

namespace fs = std::filesystem;

void FileSystemOverlay::OverlayDirectory(const fs::path& source, const fs::path& destination) {
  std::error_code error;
  fs::create_directories(destination, error);
  if (error) platform::fs::ThrowIoError("Cannot create", destination, error.value());

  fs::directory_iterator it(source, error);
  if (error) return;  // cannot be listed: passed over like any entry that cannot be accessed
  std::vector<fs::path> folders;
  for (const fs::directory_entry& entry : it) {
    // symlink_status: a link is judged as a link, never by what it points to.
    const fs::file_status status = entry.symlink_status(error);
    if (error) continue;
    const fs::path target = destination / entry.path().filename();
    if (fs::is_regular_file(status)) {
      if (fs::exists(fs::symlink_status(target, error))) continue;
      fs::copy_file(entry.path(), target, fs::copy_options::none, error);
      if (error) platform::fs::ThrowIoError("Cannot copy", entry.path(), error.value());
    } else if (fs::is_directory(status)) {
      folders.push_back(entry.path());
    }
  }
  for (const fs::path& folder : folders) {
    const fs::path target = destination / folder.filename();
    // A file or link where the folder would go: nothing of it is overwritten or followed.
    const fs::file_status existing = fs::symlink_status(target, error);
    if (fs::exists(existing) && !fs::is_directory(existing)) continue;
    OverlayDirectory(folder, target);
  }
}

}  // namespace morvantel::daemon
