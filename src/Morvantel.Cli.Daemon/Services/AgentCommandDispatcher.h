#pragma once
// Runs the server's agent commands in arrival order for each agent id, and the commands of different
// agents side by side. The hub link hands commands over one at a time and waits for each; a launch may run
// git for minutes, so awaiting the commands there would freeze typing, keys and stops of every other agent.
// Posting here returns at once: a command waits only for the earlier commands of its own agent (an input
// for an agent still being launched waits for that launch), never for another agent's.
//
// Each agent's queue is bounded (MaxQueuedPerAgent): a command posted to a full queue is refused and
// logged, as a flood for one agent must not grow the daemon without limit. A command's failure is logged
// as the hub link logs a failing handler, and the next command runs.
//
// Lives on `loop`: Post, Close and DrainAsync there only; commands run there.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "Morvantel.Platform/Async/AsyncSignal.h"
#include "Morvantel.Platform/Async/TaskGroup.h"
#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::daemon {

class AgentCommandDispatcher {
 public:
  using Command = std::function<boost::asio::awaitable<void>()>;

  static constexpr std::size_t MaxQueuedPerAgent = 256;

  AgentCommandDispatcher(boost::asio::any_io_executor loop, platform::logging::Logger logger);
  // Cancels the commands still running (call DrainAsync first for an orderly end).
  ~AgentCommandDispatcher();
  AgentCommandDispatcher(const AgentCommandDispatcher&) = delete;
  AgentCommandDispatcher& operator=(const AgentCommandDispatcher&) = delete;

  // Queues `command` (hub method `method`) behind the earlier ones for `agentId`. False when it was refused:
  // the queue is full or the dispatcher is closed.
  bool Post(const std::string& agentId, std::string_view method, Command command);

  // Refuses every later Post; queued commands still run.
  void Close() noexcept;
  // Waits until every queued and running command has ended, at most `limit`; true when all had. Commands
  // still running after the limit are cancelled.
  boost::asio::awaitable<bool> DrainAsync(std::chrono::steady_clock::duration limit);

  // Commands queued or running, for all agents.
  std::size_t Pending() const noexcept { return pending_; }

 private:
  struct Queued {
    std::string Method;
    Command Run;
  };
  boost::asio::awaitable<void> RunLaneAsync(std::string agentId);

  platform::logging::Logger log_;
  std::unordered_map<std::string, std::deque<Queued>> lanes_;  // an entry exists while its lane runs
  std::size_t pending_ = 0;
  bool closed_ = false;
  platform::AsyncSignal idle_;
  platform::TaskGroup lanesGroup_;
};

}  // namespace morvantel::daemon
