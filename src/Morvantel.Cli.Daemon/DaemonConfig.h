#pragma once
// The daemon's effective settings. One instance per process: the settings phase of start-up fills it,
// start-up then sets `InstanceId`, `Version` and `SupportedVendors`, and from the moment the service
// container is built it is only read (from any thread, without a lock).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morvantel::daemon {

// The environment entry that carries `DaemonConfig::InstanceId` to what a run starts (its agents, the git
// steps that make their worktrees), so that what a run left running when it died is told from another's.
inline constexpr std::string_view RunIdVariable = "MORVANTEL_DAEMON_RUN_ID";

struct DaemonConfig {
  std::string Name{};
  // Empty when profile selection chose no URL (which `Validate` rejects).
  std::string ServerUrl{};
  std::int32_t MaxConcurrentAgents = 5;
  // Absolute, or empty when the user's profile folder is unknown (see `DefaultWorktreeRoot`).
  std::string WorktreeRoot{};
  std::string ClaudePath = "claude";
  std::string CodexPath = "codex";
  // The tool's own command-line program.
  std::string CliPath = "morvantel";
  // Folders, or folders followed by "/*". Nothing fills it, so every repository is allowed.
  std::vector<std::string> AllowedRepos{};
  // 32 lower-case hex digits of the held lock; empty until the lock is taken.
  std::string InstanceId{};
  // Empty until the lock is taken.
  std::string Version{};
  // "claude" and/or "codex" in ordinal order; empty until the launchers have been looked for.
  std::vector<std::string> SupportedVendors{};

  // Every setting error, in a fixed order (server URL, maximum agents, worktree root); empty when usable.
  std::vector<std::string> Validate() const;

  // Whether `AllowedRepos` admits `repoPath`: every path when the list is empty; otherwise a path equal to
  // a pattern, or, for a pattern "<dir>/*", equal to "<dir>" or beginning with "<dir>/". Letter case of
  // ASCII letters is ignored; separators are compared as they are.
  bool IsRepoAllowed(std::string_view repoPath) const;

  // The folder a pattern of `AllowedRepos` names: the pattern without its trailing "/" and "*" characters,
  // so "<dir>/*" gives "<dir>"; "/*" (or "/") gives the root "/", not the empty text that a relative
  // reading would take for the current folder. Empty for a pattern of "*" and "/" only without a leading "/"
  // (which names no folder).
  static std::string PatternFolder(std::string_view pattern);

  // The settings before any option, variable or profile applies, for a user's profile folder.
  static DaemonConfig CreateDefault(const std::filesystem::path& profileFolder);

  // "<profileFolder>/.quorvelin/worktrees", or empty when `profileFolder` is not an absolute path.
  static std::string DefaultWorktreeRoot(const std::filesystem::path& profileFolder);
};

}  // namespace morvantel::daemon
