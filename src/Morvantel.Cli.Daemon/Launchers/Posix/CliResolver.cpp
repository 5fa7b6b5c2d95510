/*
 * Finds the executable file a command resolves to, searching the process's PATH and working
 * directory or ones the caller gives. The Exists overloads only ask whether the matching Find
 * gives a path. Every failure becomes nothing rather than an exception.
 */
#include "Morvantel.Cli.Daemon/Launchers/CliResolver.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "Morvantel.Platform/Process/CommandResolver.h"

namespace morvantel::daemon {

bool CliResolver::Exists(std::string_view command) noexcept {
  return Find(command).has_value();
}

bool CliResolver::Exists(std::string_view command, std::optional<std::string_view> searchPath,
                         const std::filesystem::path& currentDirectory) noexcept {
  return Find(command, searchPath, currentDirectory).has_value();
}

std::optional<std::filesystem::path> CliResolver::Find(std::string_view command) noexcept {
  const char* path = std::getenv("PATH");
  std::error_code error;
  auto currentDirectory = std::filesystem::current_path(error);
  // A working directory that cannot be read falls back to `/`, so resolution still has a base.
  if (error) currentDirectory = "/";
  // An unset PATH is passed on as nothing, not as an empty string.
  return Find(command, path ? std::optional<std::string_view>(path) : std::nullopt, currentDirectory);
}

std::optional<std::filesystem::path> CliResolver::Find(
    std::string_view command, std::optional<std::string_view> searchPath,
    const std::filesystem::path& currentDirectory) noexcept {
  // An empty command counts as blank too, since all_of is true for an empty range.
  const bool blank = std::all_of(command.begin(), command.end(),
                                 [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
  if (blank) return std::nullopt;
  try {
    auto resolved = platform::process::ResolveCommand(command, searchPath, currentDirectory);
    // A resolved path that is not executable, or any exception from resolving, gives nothing.
    if (resolved && IsExecutable(*resolved)) return resolved;
  } catch (...) {
  }
  return std::nullopt;
}

bool CliResolver::IsExecutable(const std::filesystem::path& path) noexcept {
  return platform::process::IsExecutableFile(path);
}

}  // namespace morvantel::daemon
