// The launch of an agent: the checks that may refuse it, its worktree, attachments and launcher, the program
// under a pseudo terminal, its entry in the table and its announcement; and the failure path that undoes
// what a launch made before it failed.
#include "Morvantel.Cli.Daemon/Agents/AgentOrchestrator.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "Morvantel.Cli.Core/Config/RemoteMatcher.h"
#include "Morvantel.Cli.Core/InvariantText.h"
#include "Morvantel.Cli.Core/PathHelpers.h"
#include "Morvantel.Cli.Daemon/Agents/AgentOrchestratorLog.h"
#include "Morvantel.Cli.Daemon/Agents/LeftoverAgentSweep.h"
#include "Morvantel.Cli.Daemon/Launchers/CodexLauncher.h"
#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::EqualsIgnoringAsciiCase;
using namespace agent_log;

namespace {

std::string Trimmed(std::string_view text) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// A folder no agent may be given: the root or the user's bare home folder (a worktree folder would land in
// it, and a folder without commits would be copied whole).
bool IsRefusedRepoFolder(const fs::path& canonical) {
  if (canonical == canonical.root_path()) return true;
  std::error_code ignored;
  const fs::path home = fs::weakly_canonical(core::PathHelpers::HomeDirectory(), ignored);
  return !home.empty() && canonical == home;
}

// Whether the folder lies in (or is) the worktrees folder of a `.quorvelin` folder, where the daemon makes
// its agents' worktrees: an agent launched there would work inside another agent's folder, which that
// agent's clean-up deletes.
bool IsInsideWorktreesFolder(const fs::path& canonical) {
  bool afterDaemonFolder = false;
  for (const auto& part : canonical) {
    if (afterDaemonFolder && part == "worktrees") return true;
    afterDaemonFolder = part == ".quorvelin";
  }
  return false;
}

}  // namespace

// What a launch has made so far, for the failure path to undo.
struct AgentOrchestrator::LaunchProgress {
  // The worktree as recorded before it was made.
  std::optional<WorktreeInfo> Planned;
  std::optional<WorktreeInfo> Worktree;
  std::optional<std::string> McpConfigPath;
  bool ArgsBuilt = false;
  std::shared_ptr<IPtyProcess> Process;
  std::shared_ptr<AgentInstance> Agent;
  LaunchSlot* Slot = nullptr;
};

class AgentOrchestrator::LaunchSlot {
 public:
  LaunchSlot(std::unordered_set<std::string>& launching, std::string id)
      : launching_(launching), id_(std::move(id)) {
    launching_.insert(id_);
  }
  ~LaunchSlot() { Release(); }
  // The launch no longer counts as one in progress (refused, or in the table now).
  void Release() { launching_.erase(id_); }
  LaunchSlot(const LaunchSlot&) = delete;
  LaunchSlot& operator=(const LaunchSlot&) = delete;

 private:
  std::unordered_set<std::string>& launching_;
  std::string id_;
};

asio::awaitable<void> AgentOrchestrator::HandleLaunchAgent(core::LaunchAgentCommand command) {
  const std::string agentId = command.AgentId().value_or("");
  auto& hub = services_.Hub;
  // The id reaches the agent's environment, where a NUL would cut it short of what the records carry.
  if (agentId.find('\0') != std::string::npos) {
    co_await hub.LaunchFailedAsync(agentId, "Agent id contains a NUL character");
    co_return;
  }
  // An id already hosted: a second record under it would take over the first one's clean-up.
  if (FindAgent(agentId) || launching_.contains(agentId)) {
    co_await hub.LaunchFailedAsync(agentId, "Agent already exists: " + agentId);
    co_return;
  }
  const std::string vendor = command.Vendor().value_or("");
  if (vendor != "claude" && vendor != "codex") {
    co_await hub.LaunchFailedAsync(agentId, "Unknown vendor: " + vendor);
    co_return;
  }
  const auto registered = services_.Launchers.find(vendor);
  if (registered == services_.Launchers.end() || !registered->second) {
    co_await hub.LaunchFailedAsync(agentId, "No launcher registered for vendor: " + vendor);
    co_return;
  }
  if (command.Kind() == core::LaunchKind::Review && vendor == "codex") {
    co_await hub.LaunchFailedAsync(agentId, "PR review for Codex is not yet supported");
    co_return;
  }

  LaunchSlot slot(launching_, agentId);
  LaunchProgress progress;
  progress.Slot = &slot;
  std::exception_ptr failure;
  try {
    co_await LaunchAsync(command, agentId, *registered->second, progress);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_await FailLaunchAsync(agentId, registered->second.get(), progress, failure);
}

asio::awaitable<void> AgentOrchestrator::LaunchAsync(const core::LaunchAgentCommand& command,
                                                     const std::string& agentId,
                                                     IHostedAgentLauncher& launcher,
                                                     LaunchProgress& progress) {
  const std::optional<LaunchPlan> plan = co_await CheckLaunchAsync(command, agentId, progress);
  if (!plan) co_return;  // refused, and the server told
  const std::string_view effortShown = plan->Effort ? std::string_view(*plan->Effort) : "default";
  LogLaunching(log_, agentId, plan->GivenPath, effortShown, command.Model());

  // Recorded before anything is made, so a crash from here on leaves the next start what to clean up.
  const std::string worktreeName = WorktreeManager::NewWorktreeName();
  progress.Planned = WorktreeManager::PlannedWorktree(plan->RepoPath, worktreeName, plan->Ref);
  const auto record = [&]() -> asio::awaitable<void> {
    co_await RecordAgentAsync(agentId, launcher.Vendor(), *progress.Planned, std::nullopt);
  };
  // The launcher's file work outside the worktree runs while git makes it, off the launch's serial path.
  const auto ahead = [&]() -> asio::awaitable<void> {
    const auto prepare = [&] { launcher.PrepareAhead(progress.Planned->Path); };
    co_await services_.Workers.RunAsync(prepare);
  };
  using namespace asio::experimental::awaitable_operators;
  progress.Worktree =
      co_await (services_.Worktrees.CreateAsync(plan->RepoPath, worktreeName, plan->Ref, record) && ahead());
  const WorktreeInfo worktree = *progress.Worktree;
  const core::Text prompt = co_await PromptWithAttachmentsAsync(command, agentId, worktree.Path);
  const LauncherContext context =
      co_await LauncherContextAsync(command, *plan, agentId, worktree, prompt, progress);
  if (progress.McpConfigPath)
    co_await RecordAgentAsync(agentId, launcher.Vendor(), *progress.Planned, progress.McpConfigPath);
  const bool prepared = co_await PrepareLauncherAsync(launcher, context, progress);
  if (!prepared) co_return;  // refused, and the server told

  const LaunchArgs args = launcher.BuildArgs(context);
  progress.ArgsBuilt = true;
  if (args.McpConfigPath) progress.McpConfigPath = args.McpConfigPath;
  progress.Process = SpawnProgram(command, agentId, launcher, args, worktree);

  const LiveAgent entry = EnlistAgent(agentId, command.Model(), *plan, prompt, launcher, worktree, progress);
  // A shutdown that began meanwhile has already ended the agents it found: this one must not run on.
  stop_.Token().ThrowIfCancellationRequested();
  co_await AnnounceAsync(*entry.Agent, *entry.Outbox);

  background_.Spawn(RecordRepoPathAsync(agentId, plan->RepoPath));
  readers_.Spawn(ReadAgentOutputAsync(entry.Agent, entry.Outbox));
}

asio::awaitable<std::optional<AgentOrchestrator::LaunchPlan>> AgentOrchestrator::CheckLaunchAsync(
    const core::LaunchAgentCommand& command, const std::string& agentId, LaunchProgress& progress) {
  const auto& config = services_.Config;
  LaunchPlan plan;
  plan.Review = command.Kind() == core::LaunchKind::Review;

  // Launches of other agents may be under way beside this one (each counted once: in the table or here).
  const auto othersLaunching = static_cast<std::int32_t>(launching_.size()) - 1;
  if (ActiveCount() + othersLaunching >= config.MaxConcurrentAgents) {
    co_await RefuseAsync(progress, agentId,
                         "At max capacity (" + std::to_string(config.MaxConcurrentAgents) + " agents)");
    co_return std::nullopt;
  }

  // Checked in its canonical form, so "/src/../etc" or a link cannot pass for another folder.
  plan.GivenPath = command.RepoPath().value_or("");
  const std::string& givenPath = plan.GivenPath;
  // The file system would see only the text before a NUL ("repo\0/../../etc" is "repo").
  if (givenPath.find('\0') != std::string::npos) {
    co_await RefuseAsync(progress, agentId, "Repo path contains a NUL character");
    co_return std::nullopt;
  }
  std::error_code error;
  fs::path repoFolder = givenPath.empty() ? fs::path() : fs::canonical(givenPath, error);
  const bool isFolder = !givenPath.empty() && !error && fs::is_directory(repoFolder, error) && !error;
  if (!isFolder)
    repoFolder = fs::absolute(givenPath.empty() ? fs::path("/") : fs::path(givenPath)).lexically_normal();
  if (!config.IsRepoAllowed(repoFolder.string()) || IsRefusedRepoFolder(repoFolder)) {
    co_await RefuseAsync(progress, agentId, "Repo path not allowed: " + givenPath);
    co_return std::nullopt;
  }
  if (!isFolder) {
    const bool exists = !givenPath.empty() && fs::exists(givenPath, error);
    std::string reason = exists ? "Repo path is a file, not a folder: " : "Repo path does not exist: ";
    co_await RefuseAsync(progress, agentId, reason + givenPath);
    co_return std::nullopt;
  }
  if (IsInsideWorktreesFolder(repoFolder)) {
    co_await RefuseAsync(progress, agentId, "Repo path is inside a daemon-made worktree: " + givenPath);
    co_return std::nullopt;
  }
  plan.RepoPath = repoFolder.string();

  if (plan.Review) {
    if (!command.Review()) {
      co_await RefuseAsync(progress, agentId, "Review launch missing PR info");
      co_return std::nullopt;
    }
    const auto origin = co_await GetOriginRemoteAsync(plan.RepoPath);
    if (!origin) {
      co_await RefuseAsync(progress, agentId, "No origin remote at " + givenPath);
      co_return std::nullopt;
    }
    const std::string owner = command.Review()->Owner().value_or("");
    const std::string repo = command.Review()->Repo().value_or("");
    const std::string expected = std::string(CodeHostDomain) + "/" + owner + "/" + repo;
    if (!EqualsIgnoringAsciiCase(*origin, expected)) {
      co_await RefuseAsync(
          progress, agentId,
          "Repo at " + givenPath + " no longer matches " + owner + "/" + repo + " (origin: " + *origin + ")");
      co_return std::nullopt;
    }
  }

  plan.Effort = command.Effort();
  if (plan.Effort && EqualsIgnoringAsciiCase(*plan.Effort, "auto")) plan.Effort.reset();
  if (plan.Effort && !plan.Effort->empty() &&
      std::find(ValidEfforts.begin(), ValidEfforts.end(), *plan.Effort) == ValidEfforts.end()) {
    co_await RefuseAsync(progress, agentId, "Invalid effort level: " + *plan.Effort);
    co_return std::nullopt;
  }

  // The ref reaches git as an argument: one that begins with "-" would be read as an option.
  if (plan.Review) {
    plan.Ref = "refs/pull/" + std::to_string(command.Review()->PrNumber()) + "/head";
  } else if (command.BaseRef() && !command.BaseRef()->empty()) {
    plan.Ref = *command.BaseRef();
    if (plan.Ref->front() == '-') {
      co_await RefuseAsync(progress, agentId, "Invalid base ref: " + *plan.Ref);
      co_return std::nullopt;
    }
  }
  co_return plan;
}

asio::awaitable<core::Text> AgentOrchestrator::PromptWithAttachmentsAsync(
    const core::LaunchAgentCommand& command, const std::string& agentId, const std::string& worktreePath) {
  core::Text prompt = command.Prompt();
  if (!command.AttachmentIds() || command.AttachmentIds()->empty()) co_return prompt;
  std::vector<std::string> ids;
  for (const auto& id : *command.AttachmentIds())
    if (id) ids.push_back(*id);
  try {
    const auto names = co_await services_.Attachments.DownloadAttachmentsAsync(worktreePath, ids);
    prompt = AttachmentDownloader::WithLaunchNote(prompt, names);
  } catch (...) {
    LogAttachmentDownloadFailed(log_, std::current_exception(), agentId);
  }
  co_return prompt;
}

asio::awaitable<LauncherContext> AgentOrchestrator::LauncherContextAsync(
    const core::LaunchAgentCommand& command, const LaunchPlan& plan, const std::string& agentId,
    const WorktreeInfo& worktree, const core::Text& prompt, LaunchProgress& progress) {
  const auto& config = services_.Config;
  std::optional<core::ReviewLaunchBuilder::ReviewLaunch> reviewLaunch;
  if (plan.Review) {
    const auto& info = *command.Review();
    const std::string cliPath = config.CliPath;
    const std::string serverUrl = config.ServerUrl;
    const auto build = [&] {
      return core::ReviewLaunchBuilder(cliPath).Build(serverUrl, info.Owner().value_or(""),
                                                      info.Repo().value_or(""), info.PrNumber());
    };
    reviewLaunch = co_await services_.Workers.RunAsync(build);
    // Until BuildArgs hands it back, the failure path still deletes it.
    progress.McpConfigPath = reviewLaunch->McpConfigPath;
  }

  LauncherContext context;
  context.AgentId = agentId;
  context.SourceRepoPath = plan.RepoPath;
  context.Worktree = worktree;
  context.Prompt = prompt.value_or("");
  context.Model = command.Model();
  context.Effort = plan.Effort;
  if (command.Tools()) {
    context.Tools.emplace();
    for (const auto& tool : *command.Tools())
      if (tool) context.Tools->push_back(*tool);
  }
  context.IsReview = plan.Review;
  context.Review = command.Review();
  context.ReviewLaunch = reviewLaunch;
  co_return context;
}

asio::awaitable<bool> AgentOrchestrator::PrepareLauncherAsync(IHostedAgentLauncher& launcher,
                                                              const LauncherContext& context,
                                                              LaunchProgress& progress) {
  std::optional<std::string> hooksMissing;
  try {
    const auto prepare = [&] { launcher.Prepare(context); };
    co_await services_.Workers.RunAsync(prepare);
  } catch (const CodexHooksNotInstalledException& missing) {
    hooksMissing = missing.what();
  } catch (const LaunchRefusedError&) {
    throw;  // the launch's failure path cleans up what Prepare made and tells the server
  } catch (...) {
    LogPrepareSoftFailure(log_, std::current_exception(), context.AgentId);
  }
  if (!hooksMissing) co_return true;
  // Nothing outside the worktree was made yet; only the worktree goes, whether the answer went out or not.
  const WorktreeInfo made = *progress.Worktree;
  progress.Worktree.reset();
  std::exception_ptr unanswered;
  try {
    co_await services_.Hub.LaunchFailedAsync(context.AgentId, *hooksMissing);
  } catch (...) {
    unanswered = std::current_exception();
  }
  try {
    co_await services_.Worktrees.RemoveAsync(made, true);
  } catch (...) {
  }
  co_await ForgetAgentAsync(context.AgentId, made.Path);
  if (unanswered) LogLaunchFailed(log_, unanswered, context.AgentId);
  co_return false;
}

std::shared_ptr<IPtyProcess> AgentOrchestrator::SpawnProgram(const core::LaunchAgentCommand& command,
                                                             const std::string& agentId,
                                                             IHostedAgentLauncher& launcher,
                                                             const LaunchArgs& args,
                                                             const WorktreeInfo& worktree) {
  const auto& config = services_.Config;
  // The home whose files the launcher edited (trust, settings): the daemon's HOME only when that is an
  // absolute path, the account's otherwise, where the agent would look elsewhere for them.
  std::map<std::string, std::string> environment{{"MORVANTEL_RENDERED_AGENT", "1"},
                                                 {"MORVANTEL_AGENT_ID", agentId},
                                                 {"HOME", core::PathHelpers::HomeDirectory()}};
  // With the agent id, what tells this run's agents from another's after this daemon has died.
  if (!config.InstanceId.empty())
    environment[std::string(LeftoverAgentSweep::RunIdVariable)] = config.InstanceId;
  if (!config.ServerUrl.empty()) environment["MORVANTEL_URL"] = config.ServerUrl;
  if (services_.Bridge != nullptr && services_.Bridge->BaseUrl())
    environment["MORVANTEL_DAEMON_URL"] = *services_.Bridge->BaseUrl();
  if (command.Kind() == core::LaunchKind::Review)
    environment["MORVANTEL_REVIEW_PR"] = std::to_string(command.Review()->PrNumber());

  auto process = services_.Pty.Spawn(launcher.CliPath(), args.Args, worktree.Path, environment,
                                     TerminalColumns, TerminalRows);
  LogAgentSpawned(log_, agentId, process->Pid(), worktree.Path, launcher.CliPath());
  return process;
}

LiveAgent AgentOrchestrator::EnlistAgent(const std::string& agentId, const core::Text& model,
                                         const LaunchPlan& plan, const core::Text& prompt,
                                         IHostedAgentLauncher& launcher, const WorktreeInfo& worktree,
                                         LaunchProgress& progress) {
  auto agent = std::make_shared<AgentInstance>(agentId, prompt, model, plan.Effort, plan.GivenPath,
                                               std::string(launcher.Vendor()), progress.Process, worktree,
                                               platform::StopSource(), services_.Clock);
  agent->McpConfigPath = progress.McpConfigPath;
  const auto outbox = std::make_shared<TerminalOutbox>(
      loop_, agent, services_.Hub, sends_, log_,
      TerminalOutboxOptions{.AnnounceDeadline = timings_.AnnounceDeadline, .Share = linkShare_});
  {
    std::lock_guard lock(tableMutex_);
    table_.push_back(LiveAgent{agent, outbox});
  }
  // Counted in the table from here on.
  progress.Slot->Release();
  progress.Agent = agent;
  return LiveAgent{agent, outbox};
}

asio::awaitable<void> AgentOrchestrator::AnnounceAsync(AgentInstance& agent, TerminalOutbox& outbox) {
  auto& hub = services_.Hub;
  // Read before the message goes: a session that opens meanwhile gets the agent by its replay, as does one
  // the daemon is not yet registered on (its replay follows the registration).
  const std::uint64_t session = hub.Connection().SessionNumber();
  const bool registered = hub.RegisteredSession() == session;
  bool linkLost = false;
  try {
    co_await hub.AgentRegisteredAsync(agent.Id, agent.Prompt, agent.Model, agent.Effort, agent.RepoPath,
                                      timings_.AnnounceDeadline);
  } catch (const platform::TimeoutError&) {
    // Logged by the hub link. The agent runs on; a reconnect announces it again.
  } catch (const MessageRefusedError&) {
    throw;  // a server's limit, not an outage: sent again, it would close every link
  } catch (const platform::NotConnectedError&) {
    linkLost = true;
  } catch (const platform::ConnectionClosedError&) {
    linkLost = true;
  }
  if (linkLost) {
    // The agent is in the table, active: the re-announcement after the reconnect carries it, with the
    // output buffered meanwhile. A shutdown that began meanwhile still undoes the launch.
    stop_.Token().ThrowIfCancellationRequested();
    LogAnnouncedOnReconnect(log_, agent.Id);
  } else if (registered) {
    outbox.NoteAnnounced(session);
  }
  const core::AgentRunStarted started({.Prompt = agent.Prompt,
                                       .Model = agent.Model,
                                       .Effort = agent.Effort,
                                       .RepoPath = agent.RepoPath,
                                       .WorktreePath = agent.Worktree.Path,
                                       .Vendor = agent.Vendor});
  co_await hub.AppendAgentRunEventAsync(agent.Id, started);
  agent.MarkRunStarted();
}

asio::awaitable<void> AgentOrchestrator::RefuseAsync(LaunchProgress& progress, const std::string& agentId,
                                                     std::string reason) {
  // A refused launch stops counting against the capacity before its answer goes out, so launches of other
  // agents checked meanwhile do not see it.
  progress.Slot->Release();
  co_await services_.Hub.LaunchFailedAsync(agentId, std::move(reason));
}

asio::awaitable<void> AgentOrchestrator::FailLaunchAsync(const std::string& agentId,
                                                         IHostedAgentLauncher* launcher,
                                                         LaunchProgress& progress, std::exception_ptr error) {
  LogLaunchFailed(log_, error, agentId);
  // A program that started before a later step failed has no reader and nobody to end it: end it here,
  // before its worktree goes.
  if (progress.Agent) RemoveAgent(agentId, progress.Agent);
  if (progress.Process) {
    co_await progress.Process->TerminateAsync(timings_.ShutdownTerminateGrace);
    co_await progress.Process->DisposeAsync();
  }
  if (progress.Worktree) {
    if (launcher != nullptr) {
      const AgentLeftovers leftovers{agentId, progress.Worktree->Path, progress.McpConfigPath};
      try {
        co_await RunLauncherCleanupAsync(*launcher, leftovers);
      } catch (...) {
        LogCleanupStepFailed(log_, std::current_exception(), StepFailedLaunchCleanup, agentId);
      }
    }
    try {
      co_await services_.Worktrees.RemoveAsync(*progress.Worktree, true);
    } catch (...) {
    }
  } else if (progress.McpConfigPath && launcher != nullptr) {
    const AgentLeftovers leftovers{agentId, "", progress.McpConfigPath};
    co_await RunLauncherCleanupAsync(*launcher, leftovers);
  }
  if (progress.Planned) co_await ForgetAgentAsync(agentId, progress.Planned->Path);
  co_await services_.Hub.LaunchFailedAsync(agentId, platform::ErrorMessage(error));
}

asio::awaitable<void> AgentOrchestrator::RecordAgentAsync(const std::string& agentId, std::string_view vendor,
                                                          const WorktreeInfo& worktree,
                                                          const std::optional<std::string>& mcpConfigPath) {
  if (services_.Records == nullptr) co_return;
  const AgentRecordStore& records = *services_.Records;
  const std::string vendorName(vendor);
  const auto write = [&] { records.Write(agentId, vendorName, worktree, mcpConfigPath); };
  co_await services_.Workers.RunAsync(write);
}

asio::awaitable<void> AgentOrchestrator::ForgetAgentAsync(const std::string& agentId,
                                                          const std::string& worktreePath) {
  if (services_.Records == nullptr) co_return;
  const AgentRecordStore& records = *services_.Records;
  try {
    const auto forget = [&] { records.Forget(worktreePath); };
    co_await services_.Workers.RunAsync(forget);
  } catch (...) {
    // A clean-up that the shutdown cuts short keeps the record, for the next start.
    if (platform::IsOperationCanceled(std::current_exception())) throw;
    LogForgetRecordFailed(log_, std::current_exception(), agentId);
  }
}

asio::awaitable<void> AgentOrchestrator::RecordRepoPathAsync(std::string agentId, std::string repoPath) {
  try {
    co_await services_.RepoPaths.AddAsync(repoPath);
    co_await services_.Hub.UpdateRepoPathsAsync();
  } catch (...) {
    LogRepoPathPersistFailed(log_, std::current_exception(), agentId);
  }
}

asio::awaitable<std::optional<std::string>> AgentOrchestrator::GetOriginRemoteAsync(std::string repoPath) {
  platform::process::ProcessRunRequest request;
  request.Command = "git";
  request.Arguments = {"remote", "get-url", "origin"};
  request.WorkingDirectory = repoPath;
  request.SetEnvironment = {{"GIT_TERMINAL_PROMPT", "0"}, {"GCM_INTERACTIVE", "Never"}};
  // A limit of its own: the daemon's stop does not shorten it.
  request.Timeout = timings_.OriginLookupTimeout;
  request.MaxCapturedBytes = 64 * 1024;
  std::optional<std::string> origin;
  try {
    const auto result = co_await services_.Processes.RunAsync(std::move(request));
    if (!result.TimedOut && result.ExitCode == 0) {
      const std::string url = Trimmed(result.StandardOutput);
      if (!url.empty()) origin = core::RemoteMatcher::NormalizeRemoteUrl(url);
    }
  } catch (...) {
    origin.reset();
  }
  co_return origin;
}

}  // namespace morvantel::daemon
