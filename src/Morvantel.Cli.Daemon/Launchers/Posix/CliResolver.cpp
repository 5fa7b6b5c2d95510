#include "Morvantel.Cli.Daemon/Launchers/CliResolver.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "Morvantel.Platform/Process/CommandResolver.h"

namespace morvantel::daemon {

bool CliResolver::Exists(std::string_view command) noexcept {
  const char* path = std::getenv("PATH");
  std::error_code error;
  auto currentDirectory = std::filesystem::current_path(error);
  if (error) currentDirectory = "/";
  return Exists(command, path ? std::optional<std::string_view>(path) : std::nullopt, currentDirectory);
}

bool CliResolver::Exists(std::string_view command, std::optional<std::string_view> searchPath,
                         const std::filesystem::path& currentDirectory) noexcept {
  const bool blank = std::all_of(command.begin(), command.end(),
                                 [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
  if (blank) return false;
  try {
    const auto resolved = platform::process::ResolveCommand(command, searchPath, currentDirectory);
    return resolved && IsExecutable(*resolved);
  } catch (...) {
    return false;
  }
}

bool CliResolver::IsExecutable(const std::filesystem::path& path) noexcept {
  return platform::process::IsExecutableFile(path);
}

}  // namespace morvantel::daemon
