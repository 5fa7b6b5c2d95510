#pragma once
// The launcher of Codex (`codex`). Codex reaches the server and the permission bridge only through the hooks
// that the tool installs (`morvantel codex-hook`), so a launch is refused until they are installed, in the
// worktree's `.codex/hooks.json` or the user's. The worktree is marked trusted in the user's `config.toml`.
//
// Codex's user folder is `$CODEX_HOME` when the daemon's environment sets it to an absolute path (the agent
// inherits that environment and reads its files there), else `.codex` in the home folder.
//
// Keeps nothing between launches (that folder is looked up at each). `Prepare` is blocking file work that
// the orchestrator runs on the worker pool; it edits `config.toml` under the process-wide Codex lock.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Morvantel.Cli.Daemon/DaemonConfig.h"
#include "Morvantel.Cli.Daemon/Launchers/ConfigFileRewriter.h"
#include "Morvantel.Cli.Daemon/Launchers/IHostedAgentLauncher.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::daemon {

// Thrown by `Prepare` when the tool's Codex hooks are missing; the orchestrator reports the message.
class CodexHooksNotInstalledException : public platform::MorvantelError {
 public:
  CodexHooksNotInstalledException();
};

struct CodexLauncherOptions {
  // Codex's user folder; empty: see above.
  std::string CodexHome;
  ConfigRewriteOptions Rewrite;
};

class CodexLauncher final : public IHostedAgentLauncher {
 public:
  static constexpr std::array<std::string_view, 3> RequiredHookEvents{"SessionStart", "Stop",
                                                                      "PermissionRequest"};

  CodexLauncher(const DaemonConfig& config, platform::logging::Logger logger,
                CodexLauncherOptions options = {});

  std::string_view Vendor() const noexcept override { return "codex"; }
  const std::string& CliPath() const noexcept override { return cliPath_; }

  // Throws CodexHooksNotInstalledException; every other failure is logged.
  void Prepare(const LauncherContext& context) override;
  LaunchArgs BuildArgs(const LauncherContext& context) const override;
  void Cleanup(const AgentLeftovers&) noexcept override {}

  // True when the file exists and is a hooks document with the tool's hooks for every required event; false
  // for anything else, errors included.
  static bool HooksInstalledIn(const std::filesystem::path& file) noexcept;
  // The same for a file's bytes (nothing: no file).
  static bool HooksInstalledInText(const std::optional<std::string>& text) noexcept;

  std::filesystem::path CodexHome() const;

 private:
  std::string cliPath_;
  platform::logging::Logger logger_;
  CodexLauncherOptions options_;
};

}  // namespace morvantel::daemon
