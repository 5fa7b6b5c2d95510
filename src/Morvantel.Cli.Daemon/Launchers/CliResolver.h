#pragma once
// Whether an agent program can be found, so that start-up offers only the vendors this machine can run.
// It answers with the same lookup the pseudo-terminal start uses, so a vendor offered here also starts.
//
// Keeps nothing: every call looks at the file system afresh (a few stat calls), from any thread.
#include <filesystem>
#include <optional>
#include <string_view>

namespace morvantel::daemon {

class CliResolver {
 public:
  CliResolver() = delete;

  // Blank text: false. A command holding "/" is a path (relative ones against the current folder) and must
  // name an executable regular file; any other command is looked for in each absolute PATH folder. Never
  // throws.
  static bool Exists(std::string_view command) noexcept;
  // The same with the search path and the current folder given.
  static bool Exists(std::string_view command, std::optional<std::string_view> searchPath,
                     const std::filesystem::path& currentDirectory) noexcept;
  // Where Exists finds the program; none when it does not.
  static std::optional<std::filesystem::path> Find(std::string_view command) noexcept;
  static std::optional<std::filesystem::path> Find(std::string_view command,
                                                   std::optional<std::string_view> searchPath,
                                                   const std::filesystem::path& currentDirectory) noexcept;
  // A regular file that this process may execute.
  static bool IsExecutable(const std::filesystem::path& path) noexcept;
};

}  // namespace morvantel::daemon
