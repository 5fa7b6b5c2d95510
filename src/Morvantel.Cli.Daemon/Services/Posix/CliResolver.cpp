/*
 * Tells whether a command resolves, through ResolveCommand with a search path and a working
 * directory, to a regular file the process may execute; the short form reads PATH and the current
 * directory itself.
 */
#include "Morvantel.Cli.Daemon/Services/CliResolver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "Morvantel.Cli.Daemon/Pty/Posix/CommandResolver.h"

namespace morvantel::daemon {

bool CliResolver::Exists(std::string_view command) noexcept {
  const char* path = std::getenv("PATH");
  std::error_code error;
  auto currentDirectory = std::filesystem::current_path(error);
  // An unreadable working directory falls back to "/".
  if (error) currentDirectory = "/";
  return Exists(command, path ? std::optional<std::string_view>(path) : std::nullopt, currentDirectory);
}

bool CliResolver::Exists(std::string_view command, std::optional<std::string_view> searchPath,
                         const std::filesystem::path& currentDirectory) noexcept {
  // Space, tab, LF, VT, FF and CR count as blank; an empty command is blank too.
  const bool blank = std::all_of(command.begin(), command.end(),
                                 [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
  if (blank) return false;
  try {
    const auto resolved = ResolveCommand(command, searchPath, currentDirectory);
    return resolved && IsExecutable(*resolved);
  } catch (...) {
    return false;
  }
}

bool CliResolver::IsExecutable(const std::filesystem::path& path) noexcept {
  struct stat info {};
  // stat follows links, so a link to a regular file passes; AT_EACCESS checks with the effective
  // ids.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace morvantel::daemon
