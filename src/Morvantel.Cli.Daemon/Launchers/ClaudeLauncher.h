#pragma once
// The launcher of Claude Code (`claude`). Before the agent starts it fills the worktree's `.claude` folder
// from the source repository's, links the worktree's project folder to the source's (so transcripts land
// with the source), gives the worktree the MCP servers the user set up for the source repository, marks the
// worktree trusted in the user's `~/.claude.json`, enables those servers, merges the tools the agent may use
// without asking and makes sure the agent asks before every other tool (the permission bridge relies on it).
//
// A review launch checks out someone else's pull request, so none of the pull request's own configuration
// runs: its project MCP servers are disabled (the user's own servers for the source repository are given to
// the worktree in the user's file instead, where they win on a name clash), its settings files are not
// loaded (`--setting-sources user,local`, and whatever it committed at `settings.local.json` is removed),
// its `CLAUDE.local.md` files, which the local source loads as the user's own instructions, are removed
// from the worktree, and only the review's MCP configuration is added. A review whose files cannot be
// removed is refused (LaunchRefusedError). The servers are turned off in the review's own settings in every
// review, and named as `claude` finds them: it follows a `.mcp.json` link, so one inside the worktree is
// read through (resolved beneath it by the kernel), and one leading out is removed, never read through.
//
// Every file it makes, replaces or removes in the worktree is reached without following a link that the
// checkout holds (OwnedFolder): a committed `.claude -> ../../../.claude` would otherwise lead the writes
// into the user's own checkout. Such a link is replaced by a real folder or file in the worktree.
//
// The clean-up removes what the launch left outside the worktree: the project-folder link, the review's MCP
// configuration, and the MCP servers given to the worktree in the user file (the trust entry stays).
//
// Stateless apart from the process-wide lock around the user file; `Prepare` and `Cleanup` never throw.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Morvantel.Cli.Core/ClaudePaths.h"
#include "Morvantel.Cli.Daemon/DaemonConfig.h"
#include "Morvantel.Cli.Daemon/Launchers/ConfigFileRewriter.h"
#include "Morvantel.Cli.Daemon/Launchers/IHostedAgentLauncher.h"
#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::daemon {

struct ClaudeLauncherOptions {
  // The home folder holding `.claude.json`; empty: `PathHelpers::HomeDirectory()` at each use.
  std::string HomeDirectory;
  // Where the project folders are; absent: `ClaudePaths::Default()`.
  std::optional<core::ClaudePaths> Paths;
  // How the user file and the worktree's settings are rewritten (tests hook in here).
  ConfigRewriteOptions Rewrite;
};

class ClaudeLauncher final : public IHostedAgentLauncher {
 public:
  ClaudeLauncher(const DaemonConfig& config, platform::logging::Logger logger,
                 ClaudeLauncherOptions options = {});

  std::string_view Vendor() const noexcept override { return "claude"; }
  const std::string& CliPath() const noexcept override { return cliPath_; }

  // Marks the worktree trusted in the user file, the one rewrite of that file in most launches.
  void PrepareAhead(const std::string& worktreePath) noexcept override;
  void Prepare(const LauncherContext& context) override;
  LaunchArgs BuildArgs(const LauncherContext& context) const override;
  void Cleanup(const AgentLeftovers& agent) noexcept override;
  void CleanupAll(const std::vector<AgentLeftovers>& agents) noexcept override;

  // The steps of `Prepare`, each throwing on failure (Prepare logs and goes on).
  void SymlinkClaudeProjectDir(const std::string& sourceRepoPath, const std::string& worktreePath) const;
  // Copies the user's servers of the source repository (without their `env`) into the worktree's `.mcp.json`;
  // the worktree's own entries win.
  void WriteMcpConfig(const std::string& sourceRepoPath, const std::string& worktreePath) const;
  // A review's first step: makes `.claude` a real folder and removes what the pull request put at
  // `.claude/settings.local.json` and every `CLAUDE.local.md` of it. Throws when that cannot be done.
  void KeepOutPullRequestFiles(std::string_view agentId, const std::string& worktreePath) const;
  // TrustInUserFile, then SetWorktreeMcpServers, under the lock of the user file.
  void TrustWorktreeInClaudeConfig(const std::string& worktreePath, bool review = false,
                                   const std::string& sourceRepoPath = {}) const;
  // Appends `tools` to `permissions.allow` and, when no settings file the agent reads chooses a
  // `permissions.defaultMode`, sets it to "default".
  void MergeToolPermissions(const std::string& worktreePath, const std::vector<std::string>& tools,
                            bool review = false) const;
  void RemoveClaudeProjectSymlink(const std::string& worktreePath) const;
  // Drops the MCP server definitions (and their secrets) that a review gave the worktree's entry in the user
  // file; the entry's trust stays. The user file is left alone when there are none.
  void RemoveWorktreeServersFromClaudeConfig(const std::string& worktreePath) const;
  // The same for many worktrees, in one rewrite of the user file.
  void RemoveWorktreeServersFromClaudeConfig(const std::vector<std::string>& worktreePaths) const;

 private:
  // Marks the worktree trusted in the user file; `review`: the user's servers of the source repository are
  // given to the worktree's entry there too, and their names returned. The caller holds the lock.
  std::set<std::string> TrustInUserFile(const std::string& worktreePath, bool review,
                                        const std::string& sourceRepoPath) const;
  // Enables the worktree's `.mcp.json` servers in its `.claude/settings.local.json`; `review`: disables the
  // pull request's ones instead, except those the user defines (`userServerNames`).
  void SetWorktreeMcpServers(const std::string& worktreePath, bool review,
                             const std::set<std::string>& userServerNames) const;

  std::string UserFilePath() const;
  const core::ClaudePaths& Paths() const;

  std::string cliPath_;
  platform::logging::Logger logger_;
  ClaudeLauncherOptions options_;
};

}  // namespace morvantel::daemon
