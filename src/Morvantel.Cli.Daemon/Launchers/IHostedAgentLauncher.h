#pragma once
// What differs between the agent programs (Claude Code, Codex): preparing the program's own configuration
// for a new worktree, its command line, and removing what a launch left outside the worktree.
//
// The orchestrator holds one launcher per vendor for the daemon's life. It calls BuildArgs on the loop and
// PrepareAhead, Prepare and Cleanup (blocking file work) on the worker pool, for several agents at once; a
// launcher keeps nothing of one launch for the next.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Morvantel.Cli.Core/Commands/ReviewLaunchBuilder.h"
#include "Morvantel.Cli.Core/Records/HubRecords.h"
#include "Morvantel.Cli.Daemon/Repos/WorktreeInfo.h"
#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::daemon {

// The arguments of the agent program (the program itself not included), and the MCP configuration file made
// for this one agent that the clean-up deletes.
struct LaunchArgs {
  std::vector<std::string> Args;
  std::optional<std::string> McpConfigPath;
  bool operator==(const LaunchArgs&) const = default;
};

// Everything a launcher is told about one launch. Built by the orchestrator, then only read.
struct LauncherContext {
  std::string AgentId;
  std::string SourceRepoPath;
  WorktreeInfo Worktree;  // only its Path is read
  std::string Prompt;     // may be empty
  std::optional<std::string> Model;
  std::optional<std::string> Effort;
  std::optional<std::vector<std::string>> Tools;
  bool IsReview = false;
  std::optional<core::ReviewLaunchInfo> Review;
  std::optional<core::ReviewLaunchBuilder::ReviewLaunch> ReviewLaunch;
};

// What the clean-up of one agent reads of its hosted-agent record.
struct AgentLeftovers {
  std::string AgentId;
  std::string WorktreePath;
  std::optional<std::string> McpConfigPath;
};

// A launch whose values cannot be put on the agent program's command line (a model or effort that the
// program would read as an option). The orchestrator reports the message as the launch failure.
class LaunchArgumentError : public platform::MorvantelError {
 public:
  using MorvantelError::MorvantelError;
};

// A launch that Prepare will not let start as it stands (a review whose pull request's own files cannot be
// kept out). The orchestrator reports the message as the launch failure and cleans up.
class LaunchRefusedError : public platform::MorvantelError {
 public:
  using MorvantelError::MorvantelError;
};

class IHostedAgentLauncher {
 public:
  virtual ~IHostedAgentLauncher() = default;

  // "claude" or "codex": the key the launcher is registered under and the vendor name reported to the server.
  virtual std::string_view Vendor() const noexcept = 0;
  // The agent program's command or path.
  virtual const std::string& CliPath() const noexcept = 0;

  // What Prepare does outside the worktree that needs only its path: run while the worktree is being made,
  // so a launch that fails may have done it without any Prepare. Prepare does it again where it failed, so
  // this never throws and reports nothing. Blocking file work: run it off the loop.
  virtual void PrepareAhead(const std::string& worktreePath) noexcept { (void)worktreePath; }
  // Prepares the agent program's configuration for the worktree; throws LaunchRefusedError when the agent
  // must not start. Blocking file work: run it off the loop.
  virtual void Prepare(const LauncherContext& context) = 0;
  // Throws LaunchArgumentError for values that would become options.
  virtual LaunchArgs BuildArgs(const LauncherContext& context) const = 0;
  // Never throws.
  virtual void Cleanup(const AgentLeftovers& agent) noexcept = 0;
  // Cleanup for many agents, with one pass over the files they share. Never throws.
  virtual void CleanupAll(const std::vector<AgentLeftovers>& agents) noexcept {
    for (const auto& agent : agents) Cleanup(agent);
  }
};

// Refuses a model or effort that begins with "-": the agent program would take it for an option.
void RefuseOptionLikeValue(std::string_view name, const std::optional<std::string>& value);

}  // namespace morvantel::daemon
