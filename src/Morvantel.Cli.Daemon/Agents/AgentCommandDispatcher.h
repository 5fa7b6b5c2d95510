#pragma once
// Runs the server's agent commands in arrival order for each agent id, and the commands of different
// agents side by side. The hub link hands commands over one at a time and waits for each; a launch may run
// git for minutes, so awaiting the commands there would freeze typing, keys and stops of every other agent.
// Posting here returns at once: a command waits only for the earlier commands of its own agent (an input
// for an agent still being launched waits for that launch), never for another agent's.
//
// Each agent's queue is bounded twice: MaxQueuedPerAgent commands, and MaxQueuedInputBytesPerAgent bytes of
// input (typed text, keys) queued or being written. A command that would pass either bound is refused and
// logged, as a flood for one agent must not grow the daemon without limit; an input larger than the byte
// bound alone is refused too. A stop is never refused while the dispatcher is open, and never grows a queue
// whose last command is a stop: that stop, still to run, stands for the new one too (a flood of stops for an
// agent that is still being launched, or that does not exist, queues one).
//
// A stop goes ahead of the agent's input: posting it discards the input still queued for that agent (one log
// line), cancels the input being written (a pty write that the program does not take ends at once), and the
// stop runs next, behind only a launch of the agent that is queued or running. Other agents' commands are
// not touched. A command's failure is logged as the hub link logs a failing handler, and the next command
// runs.
//
// Lives on `loop`: Post, Close and DrainAsync there only; commands run there.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "Morvantel.Platform/Async/AsyncSignal.h"
#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Async/TaskGroup.h"
#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::daemon {

class AgentCommandDispatcher {
 public:
  using Command = std::function<boost::asio::awaitable<void>()>;

  // What a command is to its agent's queue.
  enum class Kind {
    Launch,  // kept in order; never discarded or cancelled
    Input,   // typed text, keys, resizes: a stop discards or cancels it
    Stop,    // goes ahead of the input
  };

  static constexpr std::size_t MaxQueuedPerAgent = 256;
  static constexpr std::size_t MaxQueuedInputBytesPerAgent = 16 * 1024 * 1024;

  AgentCommandDispatcher(boost::asio::any_io_executor loop, platform::logging::Logger logger);
  // Cancels the commands still running (call DrainAsync first for an orderly end).
  ~AgentCommandDispatcher();
  AgentCommandDispatcher(const AgentCommandDispatcher&) = delete;
  AgentCommandDispatcher& operator=(const AgentCommandDispatcher&) = delete;

  // Queues `command` (hub method `method`) for `agentId`: a launch or an input (of `inputBytes`) behind the
  // earlier ones, a stop ahead of the queued input (see above) unless a stop is queued last. False when it
  // was refused: a bound would be passed, or the dispatcher is closed.
  bool Post(const std::string& agentId, std::string_view method, Command command, Kind kind = Kind::Launch,
            std::size_t inputBytes = 0);

  // Refuses every later Post, discards every queued command (the input with one line per agent) and cancels
  // the inputs and stops that run: the shutdown ends every agent itself. Launches already running go on.
  void Close() noexcept;
  // Waits until every running command has ended, at most `limit`; true when all had. Commands still running
  // after the limit are cancelled.
  boost::asio::awaitable<bool> DrainAsync(std::chrono::steady_clock::duration limit);

  // Commands queued or running, for all agents.
  std::size_t Pending() const noexcept { return pending_; }

 private:
  struct Queued {
    std::string Method;
    Command Run;
    Kind What;
    std::size_t Bytes;
  };
  struct Lane {
    std::deque<Queued> Queue;
    std::size_t InputBytes = 0;  // queued and running
    std::optional<Kind> Running;
    std::size_t RunningBytes = 0;
    platform::StopSource CancelRunning;
  };
  // Drops the queued commands `drop` selects (input: counted in the log line) and cancels the running one
  // when `cancelRunning` selects it.
  template <class Drop, class CancelRunning>
  void Discard(const std::string& agentId, Lane& lane, Drop drop, CancelRunning cancelRunning);
  boost::asio::awaitable<void> RunLaneAsync(std::string agentId);

  platform::logging::Logger log_;
  std::unordered_map<std::string, Lane> lanes_;  // an entry exists while its lane runs
  std::size_t pending_ = 0;
  bool closed_ = false;
  platform::AsyncSignal idle_;
  platform::TaskGroup lanesGroup_;
};

}  // namespace morvantel::daemon
