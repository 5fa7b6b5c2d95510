/*
 * Resolves a command to a program path. A name with a slash is anchored at the given directory and
 * normalized without touching the file system. A bare name is tried in each absolute PATH entry in
 * order, and the first executable regular file wins.
 */
#include "Morvantel.Platform/Process/CommandResolver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvantel::platform::process {

bool IsExecutableFile(const std::filesystem::path& path) noexcept {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // AT_EACCESS: the effective ids decide, as they will for the exec.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::optional<std::filesystem::path> ResolveCommand(std::string_view command,
                                                    std::optional<std::string_view> searchPath,
                                                    const std::filesystem::path& currentDirectory) {
  if (command.empty()) return std::nullopt;
  if (command.find('/') != std::string_view::npos) {
    std::filesystem::path path(command);
    if (path.is_relative()) path = currentDirectory / path;
    return path.lexically_normal();
  }
  if (!searchPath) return std::nullopt;
  std::string_view rest = *searchPath;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // Empty and relative entries are skipped: for "/usr/bin::bin:/bin" only /usr/bin and /bin are
    // tried.
    if (!entry.empty() && entry.front() == '/') {
      auto candidate = std::filesystem::path(entry) / command;
      if (IsExecutableFile(candidate)) return candidate;
    }
    // The last entry has no colon after it, so it is checked before the loop stops.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace morvantel::platform::process
