/*
 * Runs each agent's commands in a lane, one at a time. Post appends to the agent's deque and
 * spawns RunLaneAsync in the task group only when it creates the map entry. The lane pops and
 * awaits commands until its deque is empty, then erases the entry. pending_ counts commands across
 * all lanes and wakes idle_ at zero, which DrainAsync waits on against a deadline. Close only
 * blocks new Posts.
 */
#include "Morvantel.Cli.Daemon/Services/AgentCommandDispatcher.h"

#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::daemon {

namespace asio = boost::asio;
using platform::logging::LogLevel;

namespace {

MORVANTEL_LOG_METHOD(
    LogCommandRefused, Warning,
    "Hub method '{Method}' for agent {AgentId} dropped: {Queued} commands are already waiting",
    std::string_view, std::string_view, std::size_t);
// The hub link's own line for a failing handler: the command failed the same way, only later.
MORVANTEL_LOG_METHOD(LogHandlerThrew, Error, "Hub method '{Method}' handler threw \u2014 invocation dropped",
                     std::string_view);

}  // namespace

AgentCommandDispatcher::AgentCommandDispatcher(asio::any_io_executor loop, platform::logging::Logger logger)
    : log_(std::move(logger)), idle_(loop), lanesGroup_(loop, [log = log_](std::exception_ptr error) {
        log.Error("An agent command lane failed", error);
      }) {}

AgentCommandDispatcher::~AgentCommandDispatcher() = default;

bool AgentCommandDispatcher::Post(const std::string& agentId, std::string_view method, Command command) {
  if (closed_) return false;
  // try_emplace adds an empty deque only for a new agent id; an existing entry means its lane is
  // already running, so no second lane is spawned.
  auto [lane, created] = lanes_.try_emplace(agentId);
  // The running command was popped and is not counted, so up to 256 may wait behind it.
  if (lane->second.size() >= MaxQueuedPerAgent) {
    LogCommandRefused(log_, method, agentId, lane->second.size());
    return false;
  }
  lane->second.push_back(Queued{std::string(method), std::move(command)});
  ++pending_;
  if (created) lanesGroup_.Spawn(RunLaneAsync(agentId));
  return true;
}

asio::awaitable<void> AgentCommandDispatcher::RunLaneAsync(std::string agentId) {
  for (;;) {
    auto lane = lanes_.find(agentId);
    if (lane == lanes_.end()) co_return;
    // Erasing the entry here means the next Post for this agent creates a new entry and spawns a
    // new lane.
    if (lane->second.empty()) {
      lanes_.erase(lane);
      co_return;
    }
    // Taken out before it runs, so a Post meanwhile appends behind it; the lane's entry stays, which tells
    // Post that this lane is running.
    Queued next = std::move(lane->second.front());
    lane->second.pop_front();
    try {
      co_await next.Run();
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      if (lanesGroup_.IsCancelled() && platform::IsOperationCanceled(error)) {
        // The drain's limit passed: ends quietly, like every other cancelled command.
      } else {
        LogHandlerThrew(log_, error, next.Method);
      }
    }
    // This runs after failures too, so pending_ still reaches zero and wakes DrainAsync.
    if (--pending_ == 0) idle_.NotifyAll();
  }
}

void AgentCommandDispatcher::Close() noexcept {
  closed_ = true;
}

asio::awaitable<bool> AgentCommandDispatcher::DrainAsync(std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, limit);
  bool drained = true;
  while (pending_ > 0) {
    auto first = co_await (idle_.WaitAsync() || deadline.async_wait(asio::use_awaitable));
    // Index 1 is the deadline; pending_ is read again because the last command may have ended just
    // then.
    if (first.index() == 1) {
      drained = pending_ == 0;
      break;
    }
  }
  if (!drained) lanesGroup_.Cancel();
  // Joining after a full drain still waits for lanes that are between their last command and their
  // erase.
  co_await lanesGroup_.JoinAsync();
  co_return drained;
}

}  // namespace morvantel::daemon
