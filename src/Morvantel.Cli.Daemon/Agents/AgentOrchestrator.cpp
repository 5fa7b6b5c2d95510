#include "Morvantel.Cli.Daemon/Agents/AgentOrchestrator.h"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "Morvantel.Cli.Daemon/Agents/AgentOrchestratorLog.h"

namespace morvantel::daemon {

namespace asio = boost::asio;
using namespace agent_log;

namespace {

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

// The orchestrator while it exists, else null. The handle owns nothing, so holding the pointer past this call
// is what the raw pointer always was: the handlers and commands run on the loop, as does the destructor.
AgentOrchestrator* Alive(const std::weak_ptr<AgentOrchestrator>& self) noexcept {
  return self.lock().get();
}

}  // namespace

AgentOrchestrator::AgentOrchestrator(asio::any_io_executor loop, AgentOrchestratorServices services,
                                     platform::logging::Logger logger, AgentOrchestratorTimings timings)
    : loop_(loop),
      services_(std::move(services)),
      log_(std::move(logger)),
      timings_(timings),
      stop_(services_.HostStopping),
      self_(this, [](AgentOrchestrator*) {}),
      commands_(loop, log_),
      input_(services_.Attachments, AgentInputTimings{.SubmitPause = timings_.SubmitPause}),
      agentLiveness_([this] { return Entries(); },
                     [this](const std::string& agentId) { PostStopAgent(agentId); },
                     services_.Hub.EventQueue(), log_,
                     AgentLivenessTimings{.AgentHeartbeatInterval = timings_.AgentHeartbeatInterval,
                                          .StuckInStartingTimeout = timings_.StuckInStartingTimeout},
                     services_.Clock),
      hubLiveness_(services_.Hub, log_, timings_.PingDeadline),
      readers_(loop, [log = log_](
                         std::exception_ptr error) { log.Error("An agent's output reader failed", error); }),
      background_(
          loop,
          [log = log_](std::exception_ptr error) { log.Error("A task of agent hosting failed", error); }),
      sends_(loop, [](std::exception_ptr) {}) {
  AttachHandlers();
  background_.Spawn(agentLiveness_.RunHeartbeatLoopAsync(stop_.Token()));
  background_.Spawn(hubLiveness_.RunAsync(timings_.DaemonHeartbeatInterval, stop_.Token()));
}

AgentOrchestrator::~AgentOrchestrator() {
  self_.reset();
}

void AgentOrchestrator::AttachHandlers() {
  auto& hub = services_.Hub;
  const std::weak_ptr<AgentOrchestrator> self = self_;
  hub.OnLaunchAgent.Add([self](const core::LaunchAgentCommand& command) {
    if (auto* owner = Alive(self)) {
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
    if (auto* owner = Alive(self)) owner->PostStopAgent(agentId);
    return Done();
  });
  using Kind = AgentCommandDispatcher::Kind;
  hub.OnSendInput.Add([self](const core::SendInputCommand& command) {
    if (auto* owner = Alive(self)) {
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
    if (auto* owner = Alive(self))
      owner->Post(
          agentId, "SendSpecialKey",
          [owner, agentId, keyName] { return owner->HandleSendSpecialKey(agentId, keyName); }, Kind::Input,
          keyName.size());
    return Done();
  });
  hub.OnResizeTerminal.Add([self](const core::ResizeTerminalCommand& command) {
    if (auto* owner = Alive(self))
      owner->Post(
          command.AgentId().value_or(""), "ResizeTerminal",
          [owner, command] { return owner->HandleResizeTerminal(command); }, Kind::Input);
    return Done();
  });
  hub.OnReconnectedCallback.Add([self] {
    if (auto* owner = Alive(self)) owner->ReRegisterAgents();
  });
  hub.OnFindRepoForRemote.Set(
      [self](core::FindRepoForRemoteRequest request) -> asio::awaitable<std::vector<std::string>> {
        if (auto* owner = Alive(self)) return owner->HandleFindRepoForRemote(std::move(request));
        return NoRepositories();
      });
  hub.LiveAgentIdsProvider.Set([self] {
    auto* owner = Alive(self);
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

// ---- input and the repository search -----------------------------------------------------------------------

std::shared_ptr<AgentInstance> AgentOrchestrator::InputTarget(std::string_view agentId) const {
  auto agent = FindAgent(agentId);
  return agent && !agent->StopRequested() ? agent : nullptr;
}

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
  agentLiveness_.ReRegisterAgents();
}

asio::awaitable<std::vector<std::string>> AgentOrchestrator::HandleFindRepoForRemote(
    core::FindRepoForRemoteRequest request) {
  if (!services_.FindRepo) co_return std::vector<std::string>{};
  co_return co_await services_.FindRepo(std::move(request), stop_.Token());
}

// ---- shutdown ----------------------------------------------------------------------------------------------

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
  const auto onError = [log = log_](std::exception_ptr error) {
    log.Error("An agent's clean-up at shutdown failed", error);
  };
  // The programs each on their own, then what they left all at once: git's locks on a repository would
  // make clean-ups side by side queue there, one after another.
  std::vector<std::shared_ptr<AgentInstance>> left;
  platform::TaskGroup disposals(loop_, onError);
  for (const auto& agent : Snapshot()) {
    if (!RemoveAgent(agent->Id, agent)) continue;
    disposals.Spawn(DisposeProcessAsync(agent));
    left.push_back(agent);
  }
  // Awaited outside the conditions: GCC 12 resumes a finished frame when a co_await sits in one.
  const bool disposed = co_await disposals.JoinAsync(cleanupEnd - std::chrono::steady_clock::now());
  if (!disposed) {
    disposals.Cancel();
    co_await disposals.JoinAsync();
  }
  platform::TaskGroup cleanups(loop_, onError);
  cleanups.Spawn(CleanupLeftoversAsync(std::move(left)));
  // A finalisation that began before the stop goes on; its clean-up is awaited here too. What the limit
  // cuts short (a worktree, a branch) keeps its record, from which the next start under this name cleans
  // it up.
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
