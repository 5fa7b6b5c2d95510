#pragma once
// The evaluation engine's progress sink for one hub command: each report becomes a log line and, for nine
// of them, a hub event of the command, relayed in the background.
//
// The relay keeps the command's events in the order they were reported (one queue, one sender at a time),
// never makes the engine wait for the hub (a report only queues), and outlives its command safely: each
// pending send holds the observer's shared state and copies of its values, and reaches the hub link only
// through an EvalRelayTarget that the bridge closes before the hub link goes away. The sender runs in the
// bridge's task group, which the bridge cancels and awaits at shutdown. A send that fails, is cancelled, or
// finds the target closed, is one warning and is dropped; there is no retry.
//
// Threads: reports may come from any thread; the sends run on `executor` (the loop).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "Morvantel.Cli.Core/Eval/IEvalObserver.h"
#include "Morvantel.Platform/Async/TaskGroup.h"
#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::daemon {

class ServerConnection;

// The hub link as the relays of every command reach it, the group their senders run in, and how many of
// them are still sending. Lives on the loop; the bridge clears `Hub` and `Relays` once it has cancelled and
// awaited the relays at shutdown.
struct EvalRelayTarget {
  ServerConnection* Hub = nullptr;
  platform::TaskGroup* Relays = nullptr;
  std::atomic<std::size_t> ActiveRelays{0};  // counted when a sender is scheduled, from any thread
};

class DaemonEvalObserver final : public core::IEvalObserver,
                                 public std::enable_shared_from_this<DaemonEvalObserver> {
 public:
  using SendOperation = std::function<boost::asio::awaitable<void>(ServerConnection&)>;

  // Events waiting for their turn beyond this are dropped with the relay warning (a command reports at
  // most a handful; the bound only guards against a runaway caller).
  static constexpr std::size_t MaxQueuedEvents = 64;

  static std::shared_ptr<DaemonEvalObserver> Create(boost::asio::any_io_executor executor,
                                                    std::shared_ptr<EvalRelayTarget> target, core::Text runId,
                                                    core::Text sessionId, platform::logging::Logger logger);

  void OnInfo(const std::string& message) override;
  void OnStarted(const std::string& evalRunId, const core::Text& model, std::int32_t questionCount) override;
  void OnContextFetched(std::int32_t traceEntries, std::int32_t characters, std::int32_t toolResultsTotal,
                        std::int32_t toolResultsTruncated, std::int64_t bytesSaved) override;
  void OnQuestionStarted(std::int32_t index, std::int32_t total, const core::Text& category,
                         const core::Text& questionId) override;
  void OnQuestionCompleted(std::int32_t index, std::int32_t total, const core::EvalQuestionVerdict& verdict,
                           std::int64_t inputTokens, std::int64_t outputTokens) override;
  void OnQuestionFailed(std::int32_t index, std::int32_t total, const core::Text& category,
                        const core::Text& questionId, const std::string& reason) override;
  void OnFactRetained(const core::Text& category, const std::string& fact) override;
  void OnRetrospectiveStarted() override;
  void OnRetrospectiveCompleted(const core::EvalRetrospective& retrospective) override;
  void OnRetrospectiveFailed(const std::string& reason) override;
  void OnFinished(const core::SessionEvalCompletedPayload& aggregate) override;
  void OnFailed(const std::string& reason) override;

  // Queues `send` behind the command's earlier events and returns at once.
  void Relay(SendOperation send, std::string_view eventName);

  DaemonEvalObserver(boost::asio::any_io_executor executor, std::shared_ptr<EvalRelayTarget> target,
                     core::Text runId, core::Text sessionId, platform::logging::Logger logger);

 private:
  struct Pending {
    SendOperation Send;
    std::string EventName;
  };
  // On the loop: the sender in the target's group, or, once the bridge has shut down, every queued event
  // dropped with its warning.
  void StartSender();
  static boost::asio::awaitable<void> DrainAsync(std::shared_ptr<DaemonEvalObserver> self);
  void LogRelayFailed(std::string_view eventName, const std::exception_ptr& error) const noexcept;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<EvalRelayTarget> target_;
  const core::Text runId_;
  const core::Text sessionId_;
  platform::logging::Logger logger_;

  std::mutex mutex_;
  std::deque<Pending> queue_;  // guarded by mutex_
  bool draining_ = false;      // guarded by mutex_: a sender is running
};

}  // namespace morvantel::daemon
