#pragma once
// The agent-run event queue and its one delivery loop: events are queued without waiting and posted to
// "<server>/api/agent-runs/<agent id>/events" strictly in queue order, each retried with back-off until
// the server accepts it or the loop is stopped. Independent of the hub connection's state.
//
// Bounded: 1000 entries; a write to a full queue discards the oldest entry (silently) so the write always
// succeeds. After Close() writes are refused and the event is lost without notice.
//
// Threading: lives on `loop`. Append() may be called from any thread (it is dispatched to the loop, so
// writes keep their order). RunAsync and CloseAsync run on the loop. `transport` must outlive the queue.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "Morvantel.Cli.Daemon/Hub/PendingEvent.h"
#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Http/HttpTransport.h"
#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::daemon {

// Gives the current access token, afresh at each call; no value when none is stored. May throw (that
// attempt then fails and is retried).
using AccessTokenSource = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

struct AgentRunEventTimings {
  std::chrono::milliseconds FirstRetryDelay{1'000};
  std::chrono::milliseconds MaxRetryDelay{30'000};
};

class AgentRunEventQueue {
 public:
  static constexpr std::size_t Capacity = 1000;

  AgentRunEventQueue(boost::asio::any_io_executor loop, std::string serverUrl,
                     platform::http::HttpTransport& transport, AccessTokenSource accessToken,
                     platform::logging::Logger logger, AgentRunEventTimings timings = {});
  ~AgentRunEventQueue();
  AgentRunEventQueue(const AgentRunEventQueue&) = delete;
  AgentRunEventQueue& operator=(const AgentRunEventQueue&) = delete;

  // Never waits, never fails.
  void Append(PendingEvent entry);

  // Starts the delivery loop (once; later calls do nothing). `stopping` ends it: the entry in flight and
  // everything still queued are not posted.
  void Start(platform::CancellationToken stopping);

  // Refuses further writes, waits for the delivery loop to end (call after `stopping` fired) and drops
  // the HTTP client.
  boost::asio::awaitable<void> CloseAsync();

  // The target of one entry, or none when the agent id cannot name one path segment ("" "." "..").
  static std::optional<std::string> EventsUrl(std::string_view serverUrl, std::string_view agentId);
  // The compact body {"event_type":...,"data":...}.
  static std::string EventBody(const AgentRunEvent& event);
  static std::string_view EventTypeName(const AgentRunEvent& event);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvantel::daemon
