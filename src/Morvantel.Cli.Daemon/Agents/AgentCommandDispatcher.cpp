/*
 * Keeps one Lane per agent id in lanes_. Post appends a command to its lane and, for a new lane,
 * spawns RunLaneAsync in lanesGroup_, which runs that lane's commands one by one and erases the
 * lane once its queue is empty. pending_ counts queued and running commands over all lanes; each
 * is counted down once, by Discard when dropped or by its lane after it ends, and reaching zero
 * wakes idle_. Close discards through Discard, and DrainAsync waits on idle_ against a deadline,
 * then joins the lanes.
 */
#include "Morvantel.Cli.Daemon/Agents/AgentCommandDispatcher.h"

#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::daemon {

namespace asio = boost::asio;
using platform::logging::LogLevel;

namespace {

MORVANTEL_LOG_METHOD(
    LogCommandRefused, Warning,
    "Hub method '{Method}' for agent {AgentId} dropped: {Queued} commands are already waiting",
    std::string_view, std::string_view, std::size_t);
MORVANTEL_LOG_METHOD(LogInputRefused, Warning,
                     "Hub method '{Method}' for agent {AgentId} dropped: its {Bytes} bytes would pass the "
                     "{Bound} bytes of input an agent may have waiting ({Queued} bytes are)",
                     std::string_view, std::string_view, std::size_t, std::size_t, std::size_t);
MORVANTEL_LOG_METHOD(LogInputDiscarded, Information,
                     "Discarded {Count} input commands ({Bytes} bytes) for agent {AgentId}: {Why}",
                     std::size_t, std::size_t, std::string_view, std::string_view);
// The hub link's own line for a failing handler: the command failed the same way, only later.
MORVANTEL_LOG_METHOD(LogHandlerThrew, Error, "Hub method '{Method}' handler threw \u2014 invocation dropped",
                     std::string_view);

}  // namespace

AgentCommandDispatcher::AgentCommandDispatcher(asio::any_io_executor loop, platform::logging::Logger logger)
    : log_(std::move(logger)), idle_(loop), lanesGroup_(loop, [log = log_](std::exception_ptr error) {
        log.Error("An agent command lane failed", error);
      }) {}

AgentCommandDispatcher::~AgentCommandDispatcher() = default;

bool AgentCommandDispatcher::Post(const std::string& agentId, std::string_view method, Command command,
                                  Kind kind, std::size_t inputBytes) {
  if (closed_) return false;
  // A newly created lane has no coroutine until the spawn at the end, so each refusal below erases
  // it: a leftover entry would make the next Post skip the spawn, and its command would never run.
  auto [entry, created] = lanes_.try_emplace(agentId);
  Lane& lane = entry->second;
  if (kind == Kind::Stop) {
    Discard(
        agentId, lane, [](const Queued& queued) { return queued.What == Kind::Input; },
        [](Kind running) { return running == Kind::Input; });
    // Only launches and stops are left queued: a stop last has nothing behind it for this one to stop.
    if (!lane.Queue.empty() && lane.Queue.back().What == Kind::Stop) return true;
  } else if (lane.Queue.size() >= MaxQueuedPerAgent) {
    LogCommandRefused(log_, method, agentId, lane.Queue.size());
    if (created) lanes_.erase(entry);
    return false;
  } else if (kind == Kind::Input && inputBytes > MaxQueuedInputBytesPerAgent - lane.InputBytes) {
    LogInputRefused(log_, method, agentId, inputBytes, MaxQueuedInputBytesPerAgent, lane.InputBytes);
    if (created) lanes_.erase(entry);
    return false;
  }
  const std::size_t bytes = kind == Kind::Input ? inputBytes : 0;
  lane.Queue.push_back(Queued{std::string(method), std::move(command), kind, bytes});
  lane.InputBytes += bytes;
  ++pending_;
  if (created) lanesGroup_.Spawn(RunLaneAsync(agentId));
  return true;
}

template <class Drop, class CancelRunning>
void AgentCommandDispatcher::Discard(const std::string& agentId, Lane& lane, Drop drop,
                                     CancelRunning cancelRunning) {
  std::size_t inputs = 0;
  std::size_t bytes = 0;
  // Queued commands leave the counts here; the running one, even when cancelled, keeps its bytes
  // and its count until its lane subtracts them after it ends.
  std::erase_if(lane.Queue, [&](const Queued& queued) {
    if (!drop(queued)) return false;
    if (queued.What == Kind::Input) {
      ++inputs;
      bytes += queued.Bytes;
    }
    lane.InputBytes -= queued.Bytes;
    --pending_;
    return true;
  });
  if (lane.Running && cancelRunning(*lane.Running)) {
    lane.CancelRunning.RequestStop();
    if (*lane.Running == Kind::Input) {
      ++inputs;
      bytes += lane.RunningBytes;
    }
  }
  if (inputs > 0)
    LogInputDiscarded(log_, inputs, bytes, agentId, closed_ ? "the daemon stops" : "a stop goes first");
  if (pending_ == 0) idle_.NotifyAll();
}

asio::awaitable<void> AgentCommandDispatcher::RunLaneAsync(std::string agentId) {
  for (;;) {
    auto entry = lanes_.find(agentId);
    if (entry == lanes_.end()) co_return;
    // No suspension between this check and the erase, so a Post either lands in this queue or
    // finds no entry and spawns a new lane.
    if (entry->second.Queue.empty()) {
      lanes_.erase(entry);
      co_return;
    }
    // Taken out before it runs, so a Post meanwhile appends behind it; the lane's entry stays, which tells
    // Post that this lane is running.
    Queued next = std::move(entry->second.Queue.front());
    entry->second.Queue.pop_front();
    entry->second.Running = next.What;
    entry->second.RunningBytes = next.Bytes;
    // A fresh source for each command, so a stop requested for the previous one cannot cancel this
    // one.
    entry->second.CancelRunning = platform::StopSource();
    const platform::CancellationToken cancel = entry->second.CancelRunning.Token();
    try {
      co_await platform::WithCancellation(next.Run(), cancel);
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      // Only a requested cancellation ends silently; any other error is logged, and either way the
      // loop goes on to the next command.
      if ((cancel.IsCancellationRequested() || lanesGroup_.IsCancelled()) &&
          platform::IsOperationCanceled(error)) {
        // Cancelled for a stop, the shutdown or the drain's limit: ends quietly.
      } else {
        LogHandlerThrew(log_, error, next.Method);
      }
    }
    // Unordered-map entries stay where they are, but the lane may have been erased and made again meanwhile
    // only by this coroutine, so the entry is still ours.
    entry = lanes_.find(agentId);
    if (entry != lanes_.end()) {
      entry->second.Running.reset();
      entry->second.InputBytes -= next.Bytes;
    }
    if (--pending_ == 0) idle_.NotifyAll();
  }
}

void AgentCommandDispatcher::Close() noexcept {
  // Set before discarding, so the log line names the shutdown as the reason and every later Post
  // is refused.
  closed_ = true;
  for (auto& [agentId, lane] : lanes_)
    Discard(
        agentId, lane, [](const Queued&) { return true; },
        [](Kind running) { return running != Kind::Launch; });
}

asio::awaitable<bool> AgentCommandDispatcher::DrainAsync(std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, limit);
  bool drained = true;
  // Rechecked after each wake, as a Post may add commands after idle_ was notified; on the
  // deadline, pending_ is read once more in case it reached zero at the same moment.
  while (pending_ > 0) {
    auto first = co_await (idle_.WaitAsync() || deadline.async_wait(asio::use_awaitable));
    if (first.index() == 1) {
      drained = pending_ == 0;
      break;
    }
  }
  // Joined either way, so every lane coroutine has ended before the result returns, including
  // commands cancelled at the limit.
  if (!drained) lanesGroup_.Cancel();
  co_await lanesGroup_.JoinAsync();
  co_return drained;
}

}  // namespace morvantel::daemon
