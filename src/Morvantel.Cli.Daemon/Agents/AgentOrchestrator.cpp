#include "Morvantel.Cli.Daemon/Agents/AgentOrchestrator.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Morvantel.Cli.Core/Config/RemoteMatcher.h"
#include "Morvantel.Cli.Core/InvariantText.h"
#include "Morvantel.Cli.Core/PathHelpers.h"
#include "Morvantel.Cli.Daemon/Agents/TerminalText.h"
#include "Morvantel.Cli.Daemon/Launchers/CodexLauncher.h"
#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::EqualsIgnoringAsciiCase;
using platform::logging::LogLevel;
using platform::logging::LogMethod;

namespace {

MORVANTEL_LOG_METHOD(LogLaunching, Information,
                     "Launching agent {AgentId} for {Repo} (effort={Effort}, model={Model})",
                     std::string_view, std::string_view, std::string_view, std::optional<std::string_view>);
MORVANTEL_LOG_METHOD(LogAgentSpawned, Information,
                     "Agent {AgentId} spawned (PID={Pid}, worktree={Worktree}, claude={ClaudePath})",
                     std::string_view, std::int32_t, std::string_view, std::string_view);
MORVANTEL_LOG_METHOD(LogAttachmentDownloadFailed, Warning,
                     "Failed to download launch attachments for agent {AgentId} (continuing)",
                     std::string_view);
MORVANTEL_LOG_METHOD(LogPrepareSoftFailure, Warning,
                     "Launcher Prepare soft-failure for agent {AgentId} (continuing)", std::string_view);
MORVANTEL_LOG_METHOD(LogLaunchFailed, Error, "Failed to launch agent {AgentId}", std::string_view);
MORVANTEL_LOG_METHOD(LogRepoPathPersistFailed, Debug, "Failed to persist repo path for agent {AgentId}",
                     std::string_view);
MORVANTEL_LOG_METHOD(LogLaunchWithoutAgentId, Warning,
                     "Dropped a LaunchAgent without an agent id (vendor={Vendor}, repo={Repo})",
                     std::optional<std::string_view>, std::optional<std::string_view>);
MORVANTEL_LOG_METHOD(LogAgentExited, Information, "Agent {AgentId} exited with code {ExitCode}",
                     std::string_view, std::optional<std::int32_t>);
MORVANTEL_LOG_METHOD(LogStopping, Information, "Stopping agent {AgentId}", std::string_view);
MORVANTEL_LOG_METHOD(LogWhatsDoneSpawned, Information,
                     "Spawned what's-done generator for session {SessionId} (PID {Pid})", std::string_view,
                     std::int32_t);
MORVANTEL_LOG_METHOD(LogOutputReadError, Warning, "Error reading output for agent {AgentId}",
                     std::string_view);
MORVANTEL_LOG_METHOD(LogStartupFailed, Warning,
                     "Agent {AgentId} failed during startup (exit code {ExitCode}): {Reason}",
                     std::string_view, std::optional<std::int32_t>, std::string_view);
MORVANTEL_LOG_METHOD(LogCleanupStepFailed, Warning, "Error {Step} for agent {AgentId}", std::string_view,
                     std::string_view);
MORVANTEL_LOG_METHOD(LogGracefulExitFailed, Warning,
                     "Graceful /exit failed for agent {AgentId}; falling back to SIGTERM", std::string_view);
MORVANTEL_LOG_METHOD(
    LogGracefulExitTimedOut, Warning,
    "Graceful /exit window of {Seconds}s elapsed for agent {AgentId} without claude exiting; "
    "falling back to SIGTERM",
    double, std::string_view);
MORVANTEL_LOG_METHOD(LogEndSessionFailed, Warning,
                     "Failed to end session for agent {AgentId} (server may not record SessionEnded)",
                     std::string_view);
MORVANTEL_LOG_METHOD(LogWhatsDoneSpawnFailed, Warning,
                     "Failed to spawn what's-done generator for session {SessionId}", std::string_view);
MORVANTEL_LOG_METHOD(LogCleanupError, Error, "Error during cleanup of agent {AgentId}", std::string_view);
MORVANTEL_LOG_METHOD(LogStopError, Error, "Error stopping agent {AgentId}", std::string_view);

constexpr std::string_view StepDisposing = "disposing process";
constexpr std::string_view StepLauncherCleanup = "launcher.Cleanup";
constexpr std::string_view StepRemovingWorktree = "removing worktree";
constexpr std::string_view StepUnregistering = "unregistering";
constexpr std::string_view StepFailedLaunchCleanup = "launcher.Cleanup (failed-launch)";

asio::awaitable<void> Done() {
  co_return;
}

asio::awaitable<std::vector<std::string>> NoRepositories() {
  co_return std::vector<std::string>{};
}

asio::awaitable<void> Swallow(asio::awaitable<void> call) {
  try {
    co_await std::move(call);
  } catch (...) {
    // Not awaited by anyone: a failed send is covered by the replay buffer, a failed status by the next one.
  }
}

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

// The session id goes to the tool as an argument of its own; one that begins with "-" would be read as an
// option (a server URL of another server, say).
bool IsSafeSessionId(std::string_view id) noexcept {
  return id.empty() || id.front() != '-';
}

AgentLeftovers LeftoversOf(const AgentInstance& agent) {
  return AgentLeftovers{agent.Id, agent.Worktree.Path, agent.McpConfigPath};
}

}  // namespace

// What a launch has made so far, for the failure path to undo.
struct AgentOrchestrator::LaunchProgress {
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

AgentOrchestrator::AgentOrchestrator(asio::any_io_executor loop, AgentOrchestratorServices services,
                                     platform::logging::Logger logger, AgentOrchestratorTimings timings)
    : loop_(loop),
      services_(std::move(services)),
      log_(std::move(logger)),
      timings_(timings),
      stop_(services_.HostStopping),
      self_(std::make_shared<AgentOrchestrator*>(this)),
      commands_(loop, log_),
      input_(services_.Attachments, AgentInputTimings{.SubmitPause = timings_.SubmitPause}),
      heartbeat_([this] { return Entries(); }, [this](const std::string& agentId) { PostStopAgent(agentId); },
                 services_.Hub.EventQueue(), log_,
                 AgentLivenessTimings{.AgentHeartbeatInterval = timings_.AgentHeartbeatInterval,
                                      .StuckInStartingTimeout = timings_.StuckInStartingTimeout},
                 services_.Clock),
      liveness_(services_.Hub, log_, timings_.PingDeadline),
      readers_(loop, [log = log_](
                         std::exception_ptr error) { log.Error("An agent's output reader failed", error); }),
      background_(
          loop,
          [log = log_](std::exception_ptr error) { log.Error("A task of agent hosting failed", error); }),
      sends_(loop, [](std::exception_ptr) {}) {
  AttachHandlers();
  background_.Spawn(heartbeat_.RunHeartbeatLoopAsync(stop_.Token()));
  background_.Spawn(liveness_.RunAsync(timings_.DaemonHeartbeatInterval, stop_.Token()));
}

AgentOrchestrator::~AgentOrchestrator() {
  *self_ = nullptr;
}

void AgentOrchestrator::AttachHandlers() {
  auto& hub = services_.Hub;
  const auto self = self_;
  hub.OnLaunchAgent.Add([self](const core::LaunchAgentCommand& command) {
    if (auto* owner = *self) {
      const auto& id = command.AgentId();
      if (!id || id->empty()) {
        // Nothing could be addressed to it: LaunchFailed and every later message carry the agent id.
        LogLaunchWithoutAgentId(owner->log_, command.Vendor(), command.RepoPath());
      } else {
        owner->Post(*id, "LaunchAgent", [owner, command] { return owner->HandleLaunchAgent(command); });
      }
    }
    return Done();
  });
  hub.OnStopAgent.Add([self](const std::string& agentId) {
    if (auto* owner = *self) owner->PostStopAgent(agentId);
    return Done();
  });
  using Kind = AgentCommandDispatcher::Kind;
  hub.OnSendInput.Add([self](const core::SendInputCommand& command) {
    if (auto* owner = *self) {
      std::size_t bytes = command.Text() ? command.Text()->size() : 0;
      if (command.AttachmentIds())
        for (const auto& id : *command.AttachmentIds()) bytes += id ? id->size() : 0;
      owner->Post(
          command.AgentId().value_or(""), "SendInput",
          [owner, command] { return owner->HandleSendInput(command); }, Kind::Input, bytes);
    }
    return Done();
  });
  hub.OnSendSpecialKey.Add([self](const std::string& agentId, const std::string& keyName) {
    if (auto* owner = *self)
      owner->Post(
          agentId, "SendSpecialKey",
          [owner, agentId, keyName] { return owner->HandleSendSpecialKey(agentId, keyName); }, Kind::Input,
          keyName.size());
    return Done();
  });
  hub.OnResizeTerminal.Add([self](const core::ResizeTerminalCommand& command) {
    if (auto* owner = *self)
      owner->Post(
          command.AgentId().value_or(""), "ResizeTerminal",
          [owner, command] { return owner->HandleResizeTerminal(command); }, Kind::Input);
    return Done();
  });
  hub.OnReconnectedCallback.Add([self] {
    if (auto* owner = *self) owner->ReRegisterAgents();
  });
  hub.OnFindRepoForRemote.Set(
      [self](const core::FindRepoForRemoteRequest& request) -> asio::awaitable<std::vector<std::string>> {
        if (auto* owner = *self) return owner->HandleFindRepoForRemote(request);
        return NoRepositories();
      });
  hub.LiveAgentIdsProvider.Set([self] {
    auto* owner = *self;
    return owner != nullptr ? owner->LiveAgentIds() : std::vector<std::string>{};
  });
}

void AgentOrchestrator::Post(const std::string& agentId, std::string_view method,
                             AgentCommandDispatcher::Command command, AgentCommandDispatcher::Kind kind,
                             std::size_t bytes) {
  if (disposed_) return;
  commands_.Post(agentId, method, std::move(command), kind, bytes);
}

void AgentOrchestrator::PostStopAgent(std::string agentId) {
  // The stuck rule asks at every tick until the stop has run, and a server may ask twice: the first request
  // marks the agent, later ones find the mark. An agent still being launched is marked when its stop runs.
  if (const auto agent = FindAgent(agentId); agent && !agent->RequestStop()) return;
  Post(
      agentId, "StopAgent", [this, agentId] { return HandleStopAgent(agentId); },
      AgentCommandDispatcher::Kind::Stop);
}

std::shared_ptr<AgentInstance> AgentOrchestrator::InputTarget(std::string_view agentId) const {
  auto agent = FindAgent(agentId);
  return agent && !agent->StopRequested() ? agent : nullptr;
}

// ---- the table ---------------------------------------------------------------------------------------------

std::vector<LiveAgent> AgentOrchestrator::Entries() const {
  std::lock_guard lock(tableMutex_);
  return table_;
}

std::vector<std::shared_ptr<AgentInstance>> AgentOrchestrator::Snapshot() const {
  std::vector<std::shared_ptr<AgentInstance>> agents;
  std::lock_guard lock(tableMutex_);
  agents.reserve(table_.size());
  for (const LiveAgent& entry : table_) agents.push_back(entry.Agent);
  return agents;
}

std::int32_t AgentOrchestrator::ActiveCount() const {
  std::lock_guard lock(tableMutex_);
  return static_cast<std::int32_t>(
      std::count_if(table_.begin(), table_.end(), [](const auto& entry) { return entry.Agent->IsActive(); }));
}

std::vector<std::string> AgentOrchestrator::LiveAgentIds() const {
  std::vector<std::string> ids;
  for (const auto& agent : ActiveAgents()) ids.push_back(agent->Id);
  return ids;
}

std::vector<std::shared_ptr<AgentInstance>> AgentOrchestrator::ActiveAgents() const {
  auto agents = Snapshot();
  std::erase_if(agents, [](const auto& agent) { return !agent->IsActive(); });
  return agents;
}

std::shared_ptr<AgentInstance> AgentOrchestrator::FindAgent(std::string_view agentId) const {
  std::lock_guard lock(tableMutex_);
  const auto found = std::find_if(table_.begin(), table_.end(),
                                  [&](const auto& entry) { return entry.Agent->Id == agentId; });
  return found == table_.end() ? nullptr : found->Agent;
}

bool AgentOrchestrator::RemoveAgent(const std::string& agentId,
                                    const std::shared_ptr<AgentInstance>& expected) {
  std::lock_guard lock(tableMutex_);
  const auto found = std::find_if(table_.begin(), table_.end(), [&](const auto& entry) {
    return expected ? entry.Agent == expected : entry.Agent->Id == agentId;
  });
  if (found == table_.end()) return false;
  table_.erase(found);
  return true;
}

void AgentOrchestrator::FireAndForget(asio::awaitable<void> call) {
  sends_.Spawn(Swallow(std::move(call)));
}

bool AgentOrchestrator::IsStartupFailure(TimePoint createdAt, TimePoint lastOutputAt, bool hasReceivedOutput,
                                         std::chrono::milliseconds window) {
  return !hasReceivedOutput || lastOutputAt - createdAt < window;
}

// ---- launch ------------------------------------------------------------------------------------------------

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
  auto& hub = services_.Hub;
  const auto& config = services_.Config;
  const bool review = command.Kind() == core::LaunchKind::Review;

  // Launches of other agents may be under way beside this one (each counted once: in the table or here).
  const auto othersLaunching = static_cast<std::int32_t>(launching_.size()) - 1;
  if (ActiveCount() + othersLaunching >= config.MaxConcurrentAgents) {
    co_await RefuseAsync(progress, agentId,
                         "At max capacity (" + std::to_string(config.MaxConcurrentAgents) + " agents)");
    co_return;
  }

  // Checked in its canonical form, so "/src/../etc" or a link cannot pass for another folder.
  const std::string givenPath = command.RepoPath().value_or("");
  // The file system would see only the text before a NUL ("repo\0/../../etc" is "repo").
  if (givenPath.find('\0') != std::string::npos) {
    co_await RefuseAsync(progress, agentId, "Repo path contains a NUL character");
    co_return;
  }
  std::error_code error;
  fs::path repoFolder = givenPath.empty() ? fs::path() : fs::canonical(givenPath, error);
  const bool isFolder = !givenPath.empty() && !error && fs::is_directory(repoFolder, error) && !error;
  if (!isFolder)
    repoFolder = fs::absolute(givenPath.empty() ? fs::path("/") : fs::path(givenPath)).lexically_normal();
  if (!config.IsRepoAllowed(repoFolder.string()) || IsRefusedRepoFolder(repoFolder)) {
    co_await RefuseAsync(progress, agentId, "Repo path not allowed: " + givenPath);
    co_return;
  }
  if (!isFolder) {
    co_await RefuseAsync(progress, agentId, "Repo path does not exist: " + givenPath);
    co_return;
  }
  if (IsInsideWorktreesFolder(repoFolder)) {
    co_await RefuseAsync(progress, agentId, "Repo path is inside a daemon-made worktree: " + givenPath);
    co_return;
  }
  const std::string repoPath = repoFolder.string();

  if (review) {
    if (!command.Review()) {
      co_await RefuseAsync(progress, agentId, "Review launch missing PR info");
      co_return;
    }
    const auto origin = co_await GetOriginRemoteAsync(repoPath);
    if (!origin) {
      co_await RefuseAsync(progress, agentId, "No origin remote at " + givenPath);
      co_return;
    }
    const std::string owner = command.Review()->Owner().value_or("");
    const std::string repo = command.Review()->Repo().value_or("");
    const std::string expected = std::string(CodeHostDomain) + "/" + owner + "/" + repo;
    if (!EqualsIgnoringAsciiCase(*origin, expected)) {
      co_await RefuseAsync(
          progress, agentId,
          "Repo at " + givenPath + " no longer matches " + owner + "/" + repo + " (origin: " + *origin + ")");
      co_return;
    }
  }

  core::Text effort = command.Effort();
  if (effort && EqualsIgnoringAsciiCase(*effort, "auto")) effort.reset();
  if (effort && !effort->empty() &&
      std::find(ValidEfforts.begin(), ValidEfforts.end(), *effort) == ValidEfforts.end()) {
    co_await RefuseAsync(progress, agentId, "Invalid effort level: " + *effort);
    co_return;
  }

  // The ref reaches git as an argument: one that begins with "-" would be read as an option.
  std::optional<std::string> ref;
  if (review) {
    ref = "refs/pull/" + std::to_string(command.Review()->PrNumber()) + "/head";
  } else if (command.BaseRef() && !command.BaseRef()->empty()) {
    ref = *command.BaseRef();
    if (ref->front() == '-') {
      co_await RefuseAsync(progress, agentId, "Invalid base ref: " + *ref);
      co_return;
    }
  }

  const std::string_view effortShown = effort ? std::string_view(*effort) : std::string_view("default");
  LogLaunching(log_, agentId, givenPath, effortShown, command.Model());

  progress.Worktree = co_await services_.Worktrees.CreateAsync(repoPath, std::nullopt, ref);
  const WorktreeInfo worktree = *progress.Worktree;

  core::Text prompt = command.Prompt();
  if (command.AttachmentIds() && !command.AttachmentIds()->empty()) {
    std::vector<std::string> ids;
    for (const auto& id : *command.AttachmentIds())
      if (id) ids.push_back(*id);
    try {
      const auto names = co_await services_.Attachments.DownloadAttachmentsAsync(worktree.Path, ids);
      prompt = AttachmentDownloader::WithLaunchNote(prompt, names);
    } catch (...) {
      LogAttachmentDownloadFailed(log_, std::current_exception(), agentId);
    }
  }

  std::optional<core::ReviewLaunchBuilder::ReviewLaunch> reviewLaunch;
  if (review) {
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
  context.SourceRepoPath = repoPath;
  context.Worktree = worktree;
  context.Prompt = prompt.value_or("");
  context.Model = command.Model();
  context.Effort = effort;
  if (command.Tools()) {
    context.Tools.emplace();
    for (const auto& tool : *command.Tools())
      if (tool) context.Tools->push_back(*tool);
  }
  context.IsReview = review;
  context.Review = command.Review();
  context.ReviewLaunch = reviewLaunch;

  std::optional<std::string> hooksMissing;
  try {
    const auto prepare = [&] { launcher.Prepare(context); };
    co_await services_.Workers.RunAsync(prepare);
  } catch (const CodexHooksNotInstalledException& missing) {
    hooksMissing = missing.what();
  } catch (...) {
    LogPrepareSoftFailure(log_, std::current_exception(), agentId);
  }
  if (hooksMissing) {
    // Nothing outside the worktree was made yet; only the worktree goes, whether the answer went out or not.
    const WorktreeInfo made = *progress.Worktree;
    progress.Worktree.reset();
    std::exception_ptr unanswered;
    try {
      co_await hub.LaunchFailedAsync(agentId, *hooksMissing);
    } catch (...) {
      unanswered = std::current_exception();
    }
    try {
      co_await services_.Worktrees.RemoveAsync(made, true);
    } catch (...) {
    }
    if (unanswered) LogLaunchFailed(log_, unanswered, agentId);
    co_return;
  }

  const LaunchArgs args = launcher.BuildArgs(context);
  progress.ArgsBuilt = true;
  if (args.McpConfigPath) progress.McpConfigPath = args.McpConfigPath;

  std::map<std::string, std::string> environment{{"MORVANTEL_RENDERED_AGENT", "1"},
                                                 {"MORVANTEL_AGENT_ID", agentId}};
  if (!config.ServerUrl.empty()) environment["MORVANTEL_URL"] = config.ServerUrl;
  if (services_.Bridge != nullptr && services_.Bridge->BaseUrl())
    environment["MORVANTEL_DAEMON_URL"] = *services_.Bridge->BaseUrl();
  if (review) environment["MORVANTEL_REVIEW_PR"] = std::to_string(command.Review()->PrNumber());

  progress.Process = services_.Pty.Spawn(launcher.CliPath(), args.Args, worktree.Path, environment,
                                         TerminalColumns, TerminalRows);
  LogAgentSpawned(log_, agentId, progress.Process->Pid(), worktree.Path, launcher.CliPath());

  auto agent = std::make_shared<AgentInstance>(agentId, prompt, command.Model(), effort, givenPath,
                                               std::string(launcher.Vendor()), progress.Process, worktree,
                                               platform::StopSource(), services_.Clock);
  agent->McpConfigPath = progress.McpConfigPath;
  const auto outbox = std::make_shared<TerminalOutbox>(
      loop_, agent, hub, sends_, log_, TerminalOutboxOptions{.AnnounceDeadline = timings_.AnnounceDeadline});
  {
    std::lock_guard lock(tableMutex_);
    table_.push_back(LiveAgent{agent, outbox});
  }
  // Counted in the table from here on.
  progress.Slot->Release();
  progress.Agent = agent;
  // A shutdown that began meanwhile has already ended the agents it found: this one must not run on.
  stop_.Token().ThrowIfCancellationRequested();

  try {
    co_await hub.AgentRegisteredAsync(agentId, prompt, command.Model(), effort, givenPath,
                                      timings_.AnnounceDeadline);
  } catch (const platform::TimeoutError&) {
    // Logged by the hub link. The agent runs on; a reconnect announces it again.
  }
  const core::AgentRunStarted started({.Prompt = prompt,
                                       .Model = command.Model(),
                                       .Effort = effort,
                                       .RepoPath = givenPath,
                                       .WorktreePath = worktree.Path,
                                       .Vendor = std::string(launcher.Vendor())});
  co_await hub.AppendAgentRunEventAsync(agentId, started);

  background_.Spawn(RecordRepoPathAsync(agentId, repoPath));
  readers_.Spawn(ReadAgentOutputAsync(agent, outbox));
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
  co_await services_.Hub.LaunchFailedAsync(agentId, platform::ErrorMessage(error));
}

asio::awaitable<void> AgentOrchestrator::RunLauncherCleanupAsync(IHostedAgentLauncher& launcher,
                                                                 AgentLeftovers leftovers) {
  // File work on the user's configuration: off the loop.
  const auto cleanup = [&] { launcher.Cleanup(leftovers); };
  co_await services_.Workers.RunAsync(cleanup);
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

asio::awaitable<std::vector<std::string>> AgentOrchestrator::HandleFindRepoForRemote(
    core::FindRepoForRemoteRequest request) {
  if (!services_.FindRepo) co_return std::vector<std::string>{};
  std::vector<std::string> candidates;
  if (request.CandidatePaths())
    for (const auto& path : *request.CandidatePaths())
      if (path) candidates.push_back(*path);
  auto found = co_await services_.FindRepo(request.Owner().value_or(""), request.Repo().value_or(""),
                                           std::move(candidates), stop_.Token());
  co_return found;
}

// ---- input -------------------------------------------------------------------------------------------------

asio::awaitable<void> AgentOrchestrator::HandleSendInput(core::SendInputCommand command) {
  auto agent = InputTarget(command.AgentId().value_or(""));
  co_await input_.HandleSendInput(std::move(agent), std::move(command));
}

asio::awaitable<void> AgentOrchestrator::HandleSendSpecialKey(std::string agentId, std::string keyName) {
  auto agent = InputTarget(agentId);
  co_await input_.HandleSendSpecialKey(std::move(agent), std::move(keyName));
}

asio::awaitable<void> AgentOrchestrator::HandleResizeTerminal(core::ResizeTerminalCommand command) {
  AgentInput::HandleResizeTerminal(InputTarget(command.AgentId().value_or("")), command);
  co_return;
}

void AgentOrchestrator::ReRegisterAgents() {
  if (disposed_) return;
  heartbeat_.ReRegisterAgents();
}

// ---- run lifetime ------------------------------------------------------------------------------------------

asio::awaitable<void> AgentOrchestrator::ReadAgentOutputAsync(std::shared_ptr<AgentInstance> agent,
                                                              std::shared_ptr<TerminalOutbox> outbox) {
  auto& hub = services_.Hub;
  try {
    for (;;) {
      auto chunk = co_await agent->Process->ReadOutputAsync(agent->ReadCts.Token());
      if (!chunk) break;
      agent->SetLastOutputAt(services_.Clock.UtcNow());
      agent->SetHasReceivedOutput(true);
      // Only from "Starting": a stop that came first keeps its "Completed". Started before the chunk is
      // queued, so the server hears "Running" before the first output (both reach the hub link's queue in
      // the loop's order).
      if (agent->TryChangeStatus(AgentStatus::Starting, AgentStatus::Running))
        FireAndForget(hub.AgentStatusChangedAsync(agent->Id, "Running", agent->SessionId));
      // Buffers and queues the chunk; waits while the outbox is full, which pauses the pty reads.
      co_await outbox->PushAsync(std::move(*chunk), agent->ReadCts.Token());
    }
  } catch (const platform::OperationCanceledError&) {
  } catch (...) {
    LogOutputReadError(log_, std::current_exception(), agent->Id);
  }
  // The last output goes out before the final status. At shutdown the hub link's sends fail at once (its
  // stopping signal has fired), so this does not hold up the daemon's exit.
  co_await outbox->CloseAsync();
  if (!Stopping()) co_await FinalizeAgentRunAsync(agent);
}

asio::awaitable<void> AgentOrchestrator::FinalizeAgentRunAsync(std::shared_ptr<AgentInstance> agent) {
  auto& hub = services_.Hub;
  try {
    co_await agent->Process->WaitForExitAsync(timings_.ExitWaitTimeout);
    const auto exitCode = agent->Process->ExitCode();
    AgentStatus target = AgentStatus::Completed;
    if (!agent->Process->HasExited() || (exitCode && *exitCode != 0)) target = AgentStatus::Failed;

    if (agent->IsActive()) {
      if (IsStartupFailure(agent->CreatedAt, agent->LastOutputAt(), agent->HasReceivedOutput(),
                           timings_.StartupFailureWindow)) {
        std::string reason = ExtractTerminalText(agent->OutputBuffer);
        if (reason.empty()) {
          reason = exitCode && *exitCode != 0
                       ? "Process exited immediately (exit code " + std::to_string(*exitCode) + ")"
                       : std::string("Process exited before establishing a session");
        }
        target = AgentStatus::Failed;
        LogStartupFailed(log_, agent->Id, exitCode, reason);
        FireAndForget(hub.LaunchFailedAsync(agent->Id, reason));
      }
      // From an active state only: a stop that came in between keeps its status and its report.
      const bool changed = agent->TryChangeStatus(AgentStatus::Starting, target) ||
                           agent->TryChangeStatus(AgentStatus::Running, target);
      if (changed) {
        try {
          co_await hub.AgentStatusChangedAsync(agent->Id, std::string(AgentStatusText(target)),
                                               agent->SessionId, timings_.AnnounceDeadline);
        } catch (const platform::TimeoutError&) {
          // Logged by the hub link; the run's end is queued and its clean-up runs all the same.
        }
        const core::AgentRunStopped stopped(
            {.Reason = target == AgentStatus::Completed ? "exited" : "failed", .ExitCode = exitCode});
        co_await hub.AppendAgentRunEventAsync(agent->Id, stopped);
      }
    }
    LogAgentExited(log_, agent->Id, exitCode);
  } catch (...) {
    // The server may not have heard the end (the hub link is down, say); what the agent left on this
    // machine still goes.
    LogCleanupError(log_, std::current_exception(), agent->Id);
  }
  co_await EndServerSessionAsync(*agent, true);
  co_await CleanupAgentAsync(agent->Id, agent);
}

asio::awaitable<void> AgentOrchestrator::EndServerSessionAsync(const AgentInstance& agent,
                                                               bool quietWhenStopping) {
  // A server that never answers must not keep a stopped program running or an agent's leftovers on disk.
  platform::TimeoutSource deadline(loop_, timings_.EndSessionDeadline, services_.Hub.StoppingToken());
  try {
    const auto arguments =
        platform::hub::HubArguments::Of(agent.Id, std::string(AgentEndReasonText(agent.PendingEndReason())));
    const auto result =
        co_await services_.Hub.Connection().InvokeAsync<std::optional<core::EndAgentSessionResult>>(
            "EndAgentSession", arguments, deadline.Token());
    if (result && result->GenerateWhatsDone() && result->SessionId())
      SpawnWhatsDoneGenerator(*result->SessionId());
  } catch (...) {
    auto error = std::current_exception();
    if (deadline.TimedOut()) {
      error = std::make_exception_ptr(
          platform::TimeoutError("EndAgentSession got no answer within " +
                                 std::to_string(timings_.EndSessionDeadline.count()) + " ms"));
    }
    if (!(quietWhenStopping && Stopping() && platform::IsOperationCanceled(error)))
      LogEndSessionFailed(log_, error, agent.Id);
  }
}

void AgentOrchestrator::SpawnWhatsDoneGenerator(const std::string& sessionId) {
  try {
    if (!IsSafeSessionId(sessionId))
      throw platform::MorvantelError("the session id would be read as an option");
    platform::process::ProcessRunRequest request;
    request.Command = services_.Config.CliPath;
    request.Arguments = {"generate-whats-done", sessionId};
    request.SetEnvironment = {{"MORVANTEL_URL", services_.Config.ServerUrl}};
    // In a session of its own with /dev/null for its streams, so the daemon's terminal and its end do not
    // reach it and a write never meets a pipe nobody reads; reaped when it ends.
    const pid_t pid = services_.Processes.StartDetached(request);
    LogWhatsDoneSpawned(log_, sessionId, static_cast<std::int32_t>(pid));
  } catch (...) {
    LogWhatsDoneSpawnFailed(log_, std::current_exception(), sessionId);
  }
}

asio::awaitable<void> AgentOrchestrator::GracefulExitAsync(std::shared_ptr<AgentInstance> agent) {
  co_await agent->Process->WriteAsync(std::string("/exit"));
  co_await platform::DelayAsync(timings_.SubmitPause);
  co_await agent->Process->WriteAsync(std::string("\r"));
  co_await agent->Process->WaitForExitAsync(timings_.GracefulExitWindow);
}

asio::awaitable<void> AgentOrchestrator::HandleStopAgent(std::string agentId) {
  using namespace asio::experimental::awaitable_operators;
  const auto agent = FindAgent(agentId);
  // One stop per agent, and none for an agent whose run already ended: its finalisation has sent the first
  // final status and its event, which stand.
  if (!agent || !agent->BeginStop()) co_return;
  if (!agent->TryChangeStatus(AgentStatus::Starting, AgentStatus::Completed) &&
      !agent->TryChangeStatus(AgentStatus::Running, AgentStatus::Completed))
    co_return;
  auto& hub = services_.Hub;
  try {
    LogStopping(log_, agentId);
    agent->SetPendingEndReason(AgentEndReason::AgentStopped);
    FireAndForget(hub.AgentStatusChangedAsync(agentId, "Completed", agent->SessionId));
    const core::AgentRunStopped stopped({.Reason = "user", .ExitCode = std::nullopt});
    FireAndForget(hub.AppendAgentRunEventAsync(agentId, stopped));

    // One unit under one deadline: a program that reads nothing cannot hold the stop in its writes.
    try {
      asio::steady_timer window(loop_, timings_.GracefulExitWindow);
      co_await (GracefulExitAsync(agent) || window.async_wait(asio::use_awaitable));
    } catch (...) {
      // The shutdown cancels a running stop: it ends the agent itself.
      if (Stopping() && platform::IsOperationCanceled(std::current_exception())) throw;
      LogGracefulExitFailed(log_, std::current_exception(), agentId);
    }
    if (!agent->Process->HasExited()) {
      const double seconds = std::chrono::duration<double>(timings_.GracefulExitWindow).count();
      LogGracefulExitTimedOut(log_, seconds, agentId);
    }
    co_await EndServerSessionAsync(*agent, true);
    agent->ReadCts.RequestStop();
    co_await agent->Process->TerminateAsync(timings_.StopTerminateTimeout);
  } catch (...) {
    const auto error = std::current_exception();
    if (!(Stopping() && platform::IsOperationCanceled(error))) LogStopError(log_, error, agentId);
  }
}

asio::awaitable<void> AgentOrchestrator::CleanupAgentAsync(std::string agentId,
                                                           std::shared_ptr<AgentInstance> expected) {
  std::shared_ptr<AgentInstance> agent = expected ? expected : FindAgent(agentId);
  // The removal is the guard: whoever removes the record cleans it up, once.
  if (!agent || !RemoveAgent(agentId, agent)) co_return;

  try {
    co_await agent->Process->DisposeAsync();
  } catch (...) {
    LogCleanupStepFailed(log_, std::current_exception(), StepDisposing, agentId);
  }
  const auto launcher = services_.Launchers.find(agent->Vendor);
  if (launcher != services_.Launchers.end() && launcher->second) {
    const auto leftovers = LeftoversOf(*agent);
    IHostedAgentLauncher* which = launcher->second.get();
    try {
      co_await RunLauncherCleanupAsync(*which, leftovers);
    } catch (...) {
      LogCleanupStepFailed(log_, std::current_exception(), StepLauncherCleanup, agentId);
    }
  }
  try {
    co_await services_.Worktrees.RemoveAsync(agent->Worktree, true);
  } catch (...) {
    LogCleanupStepFailed(log_, std::current_exception(), StepRemovingWorktree, agentId);
  }
  if (!Stopping()) {
    try {
      co_await services_.Hub.AgentUnregisteredAsync(agentId);
    } catch (...) {
      const auto error = std::current_exception();
      if (!(Stopping() && platform::IsOperationCanceled(error)))
        LogCleanupStepFailed(log_, error, StepUnregistering, agentId);
    }
  }
}

asio::awaitable<void> AgentOrchestrator::DisposeAsync() {
  if (disposed_) co_return;
  disposed_ = true;
  stop_.RequestStop();
  // Later commands are refused, queued ones go, and running inputs and stops are cancelled: what a stop would
  // still do, the steps below do for every agent. A launch already running gets the drain's limit (its hub
  // calls fail now that the host stops, which undoes it); one still running then is cancelled.
  commands_.Close();
  co_await commands_.DrainAsync(timings_.CommandDrainLimit);

  // Every agent at once, so the shutdown takes one grace period however many there are. A stopped agent
  // (no longer active) whose program still runs is ended too.
  const auto endOne = [](std::shared_ptr<AgentInstance> agent,
                         std::chrono::milliseconds grace) -> asio::awaitable<void> {
    agent->ReadCts.RequestStop();
    co_await agent->Process->TerminateAsync(grace);
  };
  platform::TaskGroup ends(loop_, [](std::exception_ptr) {});
  for (const auto& agent : Snapshot())
    if (!agent->Process->HasExited()) ends.Spawn(endOne(agent, timings_.ShutdownTerminateGrace));
  co_await ends.JoinAsync();

  const auto cleanupEnd = std::chrono::steady_clock::now() + timings_.ShutdownCleanupLimit;
  platform::TaskGroup cleanups(loop_, [log = log_](std::exception_ptr error) {
    log.Error("An agent's clean-up at shutdown failed", error);
  });
  for (const auto& agent : Snapshot()) cleanups.Spawn(CleanupAgentAsync(agent->Id, agent));
  // A finalisation that began before the stop goes on; its clean-up is awaited here too. What the limit
  // cuts short (a worktree, a branch) is swept at the next start.
  // Awaited outside the conditions: GCC 12 resumes a finished frame when a co_await sits in one.
  const bool cleaned = co_await cleanups.JoinAsync(cleanupEnd - std::chrono::steady_clock::now());
  if (!cleaned) {
    cleanups.Cancel();
    co_await cleanups.JoinAsync();
  }
  const bool finalised = co_await readers_.JoinAsync(cleanupEnd - std::chrono::steady_clock::now());
  if (!finalised) {
    readers_.Cancel();
    co_await readers_.JoinAsync();
  }
  background_.Cancel();
  co_await background_.JoinAsync();
  sends_.Cancel();
  co_await sends_.JoinAsync();
}

}  // namespace morvantel::daemon
