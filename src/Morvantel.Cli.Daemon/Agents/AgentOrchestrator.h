#pragma once
// The daemon's host of coding agents. It keeps the table of hosted agents, takes the server's agent
// commands from the hub link, launches an agent (checks, worktree, attachments, the vendor's preparation,
// the program under a pseudo terminal, the announcement), streams its terminal to the server, ends it on a
// stop, finalises it when its program ends (final status, start-up failure report, end of the server-side
// session, what's-done summary) and cleans up after it (program, launcher files, worktree with its branch).
// At shutdown it ends every agent without telling the server. What an agent will leave on the machine is
// recorded before it is made and forgotten once it is gone (AgentRecordStore), so that after a crash the
// next start under the daemon's name can clean it up (LeftoverAgentSweep).
//
// Commands: the hub link's agent commands are posted to an AgentCommandDispatcher, so they run in arrival
// order per agent id while a slow launch never holds up another agent's input or stop. Launches of
// different agents may therefore overlap: a launch in progress counts against the capacity, and a second
// launch of an id that is still in the table (or still being launched) is refused.
//
// Threading: lives on `loop`; every member runs there. The agent table is also read by the hub link's
// live-agent-ids slot, so it has a lock of its own, never held across co_await.
//
// Lifetime: build it after the hub link has connected and the start-up sweep ran; call DisposeAsync once
// before destroying it. The hub link may outlive it: its handlers then drop the commands.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "Morvantel.Cli.Core/Config/RemoteMatcher.h"
#include "Morvantel.Cli.Core/Config/RepoPathStore.h"
#include "Morvantel.Cli.Core/Records/HubRecords.h"
#include "Morvantel.Cli.Daemon/Agents/AgentCommandDispatcher.h"
#include "Morvantel.Cli.Daemon/Agents/AgentInput.h"
#include "Morvantel.Cli.Daemon/Agents/AgentInstance.h"
#include "Morvantel.Cli.Daemon/Agents/AgentLiveness.h"
#include "Morvantel.Cli.Daemon/Agents/AgentRecordStore.h"
#include "Morvantel.Cli.Daemon/Agents/TerminalOutbox.h"
#include "Morvantel.Cli.Daemon/Bridge/AttachmentDownloader.h"
#include "Morvantel.Cli.Daemon/Bridge/LocalPermissionBridge.h"
#include "Morvantel.Cli.Daemon/DaemonConfig.h"
#include "Morvantel.Cli.Daemon/Hub/DaemonHeartbeatLoop.h"
#include "Morvantel.Cli.Daemon/Hub/ServerConnection.h"
#include "Morvantel.Cli.Daemon/Launchers/IHostedAgentLauncher.h"
#include "Morvantel.Cli.Daemon/Pty/IPtyProcessFactory.h"
#include "Morvantel.Cli.Daemon/Repos/WorktreeManager.h"
#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Async/Clock.h"
#include "Morvantel.Platform/Async/TaskGroup.h"
#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Morvantel.Platform/Logging/Logger.h"
#include "Morvantel.Platform/Process/ProcessRunner.h"

namespace morvantel::daemon {

// One agent of the orchestrator's table and its terminal stream.
struct LiveAgent {
  std::shared_ptr<AgentInstance> Agent;
  std::shared_ptr<TerminalOutbox> Outbox;
};

// The time limits of agent hosting; the defaults are the real ones, tests pass shorter ones.
struct AgentOrchestratorTimings {
  std::chrono::milliseconds AgentHeartbeatInterval{30'000};
  std::chrono::milliseconds StuckInStartingTimeout{90'000};
  std::chrono::milliseconds DaemonHeartbeatInterval{7'000};
  std::chrono::milliseconds PingDeadline{5'000};
  std::chrono::milliseconds OriginLookupTimeout{10'000};
  std::chrono::milliseconds StartupFailureWindow{2'000};
  std::chrono::milliseconds ExitWaitTimeout{5'000};
  std::chrono::milliseconds GracefulExitWindow{15'000};
  std::chrono::milliseconds SubmitPause{50};
  std::chrono::milliseconds StopTerminateTimeout{10'000};
  // Server calls an agent's next step waits for: a server that never answers must not wedge it. After the
  // deadline the step goes on and a warning is logged. EndAgentSession holds up the end of a stopped
  // program and an agent's clean-up ...
  std::chrono::milliseconds EndSessionDeadline{5'000};
  // ... and AgentRegistered (with the status that follows it) holds up a launched agent's output reader,
  // and after a reconnect the replay and so the agent's live output.
  std::chrono::milliseconds AnnounceDeadline{10'000};
  // Shutdown ends within the sum of these three, 23 s, whatever the agents do: the launches still running
  // get CommandDrainLimit (queued commands are discarded and running inputs and stops cancelled at once),
  // then every agent at the same time gets Ctrl-C and is killed after ShutdownTerminateGrace, then what they
  // left goes, the worktrees of a repository in one batch, within ShutdownCleanupLimit (what the limit cuts
  // short stays in its record, and the next start of the daemon under this name cleans it up). With the hub link's close after it the
  // daemon exits within 30 s.
  std::chrono::milliseconds CommandDrainLimit{10'000};
  std::chrono::milliseconds ShutdownTerminateGrace{5'000};
  std::chrono::milliseconds ShutdownCleanupLimit{8'000};
};

// The repository search by remote (the repository matcher's FindAsync): the server's request, which it
// takes over, and the orchestrator's stop signal.
using RepoSearch = std::function<boost::asio::awaitable<std::vector<std::string>>(
    core::FindRepoForRemoteRequest request, platform::CancellationToken)>;

// What the orchestrator works with. Every reference outlives it.
struct AgentOrchestratorServices {
  const DaemonConfig& Config;
  ServerConnection& Hub;
  WorktreeManager& Worktrees;
  // Where each agent's leftovers are recorded before they are made; null: nowhere.
  const AgentRecordStore* Records = nullptr;
  RepoSearch FindRepo;  // empty: the search answers an empty list
  IPtyProcessFactory& Pty;
  AttachmentDownloader& Attachments;
  const LocalPermissionBridge* Bridge;  // its BaseUrl goes to the agents; null: none
  // By vendor ("claude", "codex").
  std::map<std::string, std::shared_ptr<IHostedAgentLauncher>, std::less<>> Launchers;
  core::RepoPathStore& RepoPaths;
  platform::process::IProcessRunner& Processes;  // git for the origin lookup, the what's-done generator
  platform::WorkerPool& Workers;                 // the launchers' file work
  platform::CancellationToken HostStopping;
  const platform::IClock& Clock = platform::SystemClock::Instance();
};

class AgentOrchestrator {
 public:
  using TimePoint = AgentInstance::TimePoint;

  static constexpr std::string_view LogCategory = "Morvantel.Cli.Daemon.Agents.AgentOrchestrator";
  // The public code host whose pull requests the server reviews; an origin's normal form begins with it.
  static constexpr std::string_view CodeHostDomain = core::CodeHostDomain;
  static constexpr std::array<std::string_view, 4> ValidEfforts{"low", "medium", "high", "max"};
  static constexpr std::uint16_t TerminalColumns = 120;
  static constexpr std::uint16_t TerminalRows = 40;

  // Attaches the agent handlers and the two slots to the hub link and starts the agent heartbeat (with its
  // stuck-in-Starting rule) and the daemon liveness tick.
  AgentOrchestrator(boost::asio::any_io_executor loop, AgentOrchestratorServices services,
                    platform::logging::Logger logger, AgentOrchestratorTimings timings = {});
  ~AgentOrchestrator();
  AgentOrchestrator(const AgentOrchestrator&) = delete;
  AgentOrchestrator& operator=(const AgentOrchestrator&) = delete;

  // ---- the agent table ------------------------------------------------------------------------------------
  // Agents in "Starting" or "Running", counted now.
  std::int32_t ActiveCount() const;
  // The ids of the active agents: what registration sends as the live agents.
  std::vector<std::string> LiveAgentIds() const;
  // The active agents now (for the re-announcement after a reconnect and the agent heartbeat).
  std::vector<std::shared_ptr<AgentInstance>> ActiveAgents() const;
  // The agent under `agentId`, whatever its status; null when none.
  std::shared_ptr<AgentInstance> FindAgent(std::string_view agentId) const;

  // ---- commands (each runs in its agent's turn of the dispatch) -------------------------------------------
  boost::asio::awaitable<void> HandleLaunchAgent(core::LaunchAgentCommand command);
  boost::asio::awaitable<void> HandleStopAgent(std::string agentId);
  boost::asio::awaitable<void> HandleSendInput(core::SendInputCommand command);
  boost::asio::awaitable<void> HandleSendSpecialKey(std::string agentId, std::string keyName);
  boost::asio::awaitable<void> HandleResizeTerminal(core::ResizeTerminalCommand command);
  // Called by the hub link after a reconnect; returns at once. Each active agent is re-announced and its
  // buffer replayed by its own outbox, before its further live output and beside the other agents' streams.
  void ReRegisterAgents();
  // Queues a stop of `agentId` ahead of its queued input (which is discarded), behind only its launch; the
  // server's stops and the stuck rule's come here. One stop per agent: while one is queued or running, a
  // later request does nothing. Returns at once.
  void PostStopAgent(std::string agentId);

  boost::asio::awaitable<std::vector<std::string>> HandleFindRepoForRemote(
      core::FindRepoForRemoteRequest request);
  // The normal form of the repository's origin remote; nothing on any failure (git missing or failing, no
  // origin, more than the origin lookup time-out, a remote that is no URL).
  boost::asio::awaitable<std::optional<std::string>> GetOriginRemoteAsync(std::string repoPath);

  // Discards the queued commands, ends every agent at once (Ctrl-C, then a kill after the shutdown grace),
  // removes their worktrees and launcher files, and tells the server nothing of it; within the shutdown
  // bound of the timings. Once.
  boost::asio::awaitable<void> DisposeAsync();

  // True when the agent never printed, or its last output came less than `window` after its start.
  static bool IsStartupFailure(TimePoint createdAt, TimePoint lastOutputAt, bool hasReceivedOutput,
                               std::chrono::milliseconds window = std::chrono::seconds(2));

 private:
  struct LaunchProgress;
  // The agent ids being launched (counted against the capacity); its destructor takes the id out.
  class LaunchSlot;

  // What the checks of a launch settled.
  struct LaunchPlan {
    std::string GivenPath;  // the repository folder as the server named it
    std::string RepoPath;   // its canonical form
    bool Review = false;
    core::Text Effort;               // "auto" taken out
    std::optional<std::string> Ref;  // the branch point, for a review the pull request's head
  };

  bool Stopping() const noexcept { return stop_.StopRequested(); }
  void Post(const std::string& agentId, std::string_view method, AgentCommandDispatcher::Command command,
            AgentCommandDispatcher::Kind kind = AgentCommandDispatcher::Kind::Launch, std::size_t bytes = 0);
  // The agent input for `agentId` goes to: none once its stop was asked for.
  std::shared_ptr<AgentInstance> InputTarget(std::string_view agentId) const;
  void AttachHandlers();

  // ---- the launch (AgentOrchestratorLaunch.cpp), in the order of its steps ----------------------------------
  boost::asio::awaitable<void> LaunchAsync(const core::LaunchAgentCommand& command,
                                           const std::string& agentId, IHostedAgentLauncher& launcher,
                                           LaunchProgress& progress);
  // Nothing when the launch is refused (the server has been told).
  boost::asio::awaitable<std::optional<LaunchPlan>> CheckLaunchAsync(const core::LaunchAgentCommand& command,
                                                                     const std::string& agentId,
                                                                     LaunchProgress& progress);
  // The prompt with the note that names the launch's attachments, downloaded into the worktree (a failed
  // download is logged and the prompt goes without them).
  boost::asio::awaitable<core::Text> PromptWithAttachmentsAsync(const core::LaunchAgentCommand& command,
                                                                const std::string& agentId,
                                                                const std::string& worktreePath);
  boost::asio::awaitable<LauncherContext> LauncherContextAsync(
      const core::LaunchAgentCommand& command, const LaunchPlan& plan, const std::string& agentId,
      const WorktreeInfo& worktree, const core::Text& prompt, LaunchProgress& progress);
  // False when the launch is refused for missing hooks (the server has been told, the worktree removed).
  boost::asio::awaitable<bool> PrepareLauncherAsync(IHostedAgentLauncher& launcher,
                                                    const LauncherContext& context, LaunchProgress& progress);
  std::shared_ptr<IPtyProcess> SpawnProgram(const core::LaunchAgentCommand& command,
                                            const std::string& agentId, IHostedAgentLauncher& launcher,
                                            const LaunchArgs& args, const WorktreeInfo& worktree);
  // The agent's record and terminal stream, in the table from now on.
  LiveAgent EnlistAgent(const std::string& agentId, const core::Text& model, const LaunchPlan& plan,
                        const core::Text& prompt, IHostedAgentLauncher& launcher,
                        const WorktreeInfo& worktree, LaunchProgress& progress);
  // AgentRegistered, then the run's start event.
  boost::asio::awaitable<void> AnnounceAsync(const AgentInstance& agent);
  boost::asio::awaitable<void> RefuseAsync(LaunchProgress& progress, const std::string& agentId,
                                           std::string reason);
  boost::asio::awaitable<void> FailLaunchAsync(const std::string& agentId, IHostedAgentLauncher* launcher,
                                               LaunchProgress& progress, std::exception_ptr error);
  boost::asio::awaitable<void> RunLauncherCleanupAsync(IHostedAgentLauncher& launcher,
                                                       AgentLeftovers leftovers);
  boost::asio::awaitable<void> RecordRepoPathAsync(std::string agentId, std::string repoPath);
  // Writes the agent's record (when records are kept); throws IoError.
  boost::asio::awaitable<void> RecordAgentAsync(const std::string& agentId, std::string_view vendor,
                                                const WorktreeInfo& worktree,
                                                const std::optional<std::string>& mcpConfigPath);
  // Drops the record of the worktree at `worktreePath` once nothing stands there; a failure is logged.
  boost::asio::awaitable<void> ForgetAgentAsync(const std::string& agentId, const std::string& worktreePath);

  // ---- the run's lifetime (AgentOrchestratorRun.cpp) --------------------------------------------------------
  boost::asio::awaitable<void> ReadAgentOutputAsync(std::shared_ptr<AgentInstance> agent,
                                                    std::shared_ptr<TerminalOutbox> outbox);
  boost::asio::awaitable<void> FinalizeAgentRunAsync(std::shared_ptr<AgentInstance> agent);
  boost::asio::awaitable<void> GracefulExitAsync(std::shared_ptr<AgentInstance> agent);
  boost::asio::awaitable<void> EndServerSessionAsync(const AgentInstance& agent, bool quietWhenStopping);
  void SpawnWhatsDoneGenerator(const std::string& sessionId);
  // Cleans up the record under `agentId` (only when it is `expected`, when given): at most once per record.
  boost::asio::awaitable<void> CleanupAgentAsync(std::string agentId,
                                                 std::shared_ptr<AgentInstance> expected = nullptr);
  // Disposes the agent's program; a failure is logged.
  boost::asio::awaitable<void> DisposeProcessAsync(std::shared_ptr<AgentInstance> agent);
  // What the agents, taken out of the table and their programs disposed, left on the machine: launcher
  // files, worktrees with their branches (one batch per repository) and records; then, unless the host
  // stops, AgentUnregistered for each. Failures are logged per agent.
  boost::asio::awaitable<void> CleanupLeftoversAsync(std::vector<std::shared_ptr<AgentInstance>> agents);

  // ---- the table (AgentOrchestrator.cpp) --------------------------------------------------------------------
  // Takes the record out of the table when it is the one held there.
  bool RemoveAgent(const std::string& agentId, const std::shared_ptr<AgentInstance>& expected);
  std::vector<std::shared_ptr<AgentInstance>> Snapshot() const;
  // The table's entries now, each agent with its terminal stream.
  std::vector<LiveAgent> Entries() const;

  // Starts a hub call nobody waits for; its failure is dropped.
  void FireAndForget(boost::asio::awaitable<void> call);

  boost::asio::any_io_executor loop_;
  AgentOrchestratorServices services_;
  platform::logging::Logger log_;
  AgentOrchestratorTimings timings_;

  mutable std::mutex tableMutex_;
  std::vector<LiveAgent> table_;               // guarded by tableMutex_; in insertion order
  std::unordered_set<std::string> launching_;  // loop only
  // The agents' turns on the hub link; loop only.
  const std::shared_ptr<TerminalLinkShare> linkShare_ = std::make_shared<TerminalLinkShare>();

  platform::LinkedStopSource stop_;
  bool disposed_ = false;
  // A handle that owns nothing, dropped by the destructor: the hub link's handlers hold weak references to it
  // and drop their commands once it has expired. (The orchestrator is not owned by a shared_ptr, so
  // enable_shared_from_this would not serve.)
  std::shared_ptr<AgentOrchestrator> self_;
  AgentCommandDispatcher commands_;
  AgentInput input_;
  AgentLiveness agentLiveness_;      // the agent heartbeat, the stuck rule and the re-announcement
  DaemonHeartbeatLoop hubLiveness_;  // the daemon's ping of its hub link
  platform::TaskGroup readers_;      // one output reader (with its finalisation) per agent
  platform::TaskGroup background_;   // the heartbeat and the liveness tick, the recently-used updates
  platform::TaskGroup sends_;        // hub calls nobody waits for; the outboxes' senders and late replays
};

}  // namespace morvantel::daemon
