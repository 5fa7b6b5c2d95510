/*
 * Queues agent run events and posts them to the server one at a time, in order. Append hops to the
 * loop and writes into a bounded channel that drops the oldest entry when full. Start spawns,
 * once, a delivery loop that reads each entry, builds an {"event_type","data"} body and the
 * per-agent events URL, and retries the POST with doubling delays until it succeeds or the stop
 * comes; after the stop, the entries left are drained without posting. CloseAsync closes the
 * channel, awaits the loop and drops the HTTP client; destruction without it cancels the loop,
 * which keeps the shared Impl alive.
 */
#include "Morvantel.Cli.Daemon/Hub/AgentRunEventQueue.h"

#include <algorithm>

#include <boost/asio/dispatch.hpp>

#include "Morvantel.Cli.Core/Json/MorvantelJsonContext.h"
#include "Morvantel.Platform/Async/BoundedChannel.h"
#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Async/TaskGroup.h"
#include "Morvantel.Platform/Http/HttpClient.h"
#include "Morvantel.Platform/Json/JsonContract.h"
#include "Morvantel.Platform/Logging/LogSafeText.h"
#include "Morvantel.Platform/Text/PercentEncoding.h"

namespace morvantel::daemon {

namespace asio = boost::asio;
using platform::CancellationToken;
using platform::logging::LogLevel;
using platform::logging::LogMethod;
using platform::logging::LogSafeText;

namespace {

constexpr LogMethod<std::int64_t> LogEventPostFailed{LogLevel::Warning, "LogEventPostFailed",
                                                     "Failed to post agent run event, retrying in {Delay}s"};
constexpr LogMethod<std::string_view, std::string_view> LogEventSerializationFailed{
    LogLevel::Warning, "LogEventSerializationFailed",
    "Failed to serialize {EventType} for agent {AgentId}, dropping event"};

}  // namespace

struct AgentRunEventQueue::Impl {
  Impl(asio::any_io_executor loop, std::string serverUrl, platform::http::HttpTransport& transport,
       AccessTokenSource accessToken, platform::logging::Logger logger, AgentRunEventTimings timings)
      : Loop(loop),
        ServerUrl(std::move(serverUrl)),
        Transport(transport),
        AccessToken(std::move(accessToken)),
        Log(std::move(logger)),
        Timings(timings),
        Queue(loop, Capacity, platform::ChannelFullMode::DropOldest),
        Delivery(loop, [log = Log](std::exception_ptr error) {
          log.Error("Agent run event delivery ended unexpectedly", error);
        }) {}

  asio::any_io_executor Loop;
  std::string ServerUrl;
  platform::http::HttpTransport& Transport;
  AccessTokenSource AccessToken;
  platform::logging::Logger Log;
  AgentRunEventTimings Timings;
  platform::BoundedChannel<PendingEvent> Queue;
  // Kept across attempts and events, so a bearer token once set stays for later posts.
  std::unique_ptr<platform::http::HttpClient> Client;  // created on the first attempt
  bool Started = false;
  // The delivery loop, once started.
  platform::TaskGroup Delivery;

  // True when the entry was posted; false when the stop came first.
  asio::awaitable<bool> DeliverAsync(const std::string& url, const std::string& body,
                                     CancellationToken stopping) {
    // Each event starts from the first delay; with a first delay of 1 s and a maximum of 30 s, the
    // waits run 1, 2, 4, 8, 16, 30, 30 s and so on.
    auto delay = Timings.FirstRetryDelay;
    while (!stopping.IsCancellationRequested()) {
      try {
        if (!Client) Client = std::make_unique<platform::http::HttpClient>(Transport);
        std::optional<std::string> token;
        // A renewal may take up to the request time-out; the stop must not wait for it.
        if (AccessToken) token = co_await platform::WithCancellation(AccessToken(), stopping);
        // No token keeps the last one set: a refresh that fails for a moment must not strip it.
        if (token && !token->empty()) Client->SetBearerToken(*token);
        auto content = platform::http::HttpContent::Json(body);
        auto response = co_await Client->PostAsync(url, content, stopping);
        // A non-success status becomes an exception, so it shares the catch's log-and-retry path
        // with transport errors.
        if (response.IsSuccessStatusCode()) co_return true;
        throw platform::HttpRequestError(
            "Response status code does not indicate success: " + std::to_string(response.StatusCode) + ".");
      } catch (...) {
        // A failure once the stop has come ends delivery without a log.
        if (stopping.IsCancellationRequested()) co_return false;
        LogEventPostFailed(Log, std::current_exception(), DelaySeconds(delay));
      }
      try {
        // The wait is cut short by the stop, which answers false instead of throwing.
        co_await platform::DelayAsync(delay, stopping);
      } catch (const platform::OperationCanceledError&) {
        co_return false;
      }
      delay = std::min(delay * 2, Timings.MaxRetryDelay);
    }
    co_return false;
  }

  // Truncates, so a delay of 1500 ms logs as 1.
  static std::int64_t DelaySeconds(std::chrono::milliseconds delay) {
    return std::chrono::duration_cast<std::chrono::seconds>(delay).count();
  }

  // Holds the queue's state, so a queue destroyed without CloseAsync does not pull it from under the loop.
  static asio::awaitable<void> RunAsync(std::shared_ptr<Impl> self, CancellationToken stopping) {
    co_await self->DeliverAllAsync(stopping);
  }

  // Ends when a read yields no entry. Until then, entries are posted one after another; the next
  // is read only after the previous one is posted or the stop comes.
  asio::awaitable<void> DeliverAllAsync(CancellationToken stopping) {
    for (;;) {
      std::optional<PendingEvent> entry;
      if (stopping.IsCancellationRequested()) {
        // After the stop the rest is taken without posting, so the queue ends empty.
        entry = Queue.TryRead();
      } else {
        try {
          entry = co_await Queue.ReadAsync(stopping);
        } catch (const platform::OperationCanceledError&) {
          // Not the stop: the loop itself is cancelled (the queue was destroyed), and every later wait
          // would fail at once.
          if (!stopping.IsCancellationRequested()) throw;
          continue;
        }
      }
      // No entry ends the loop: after the stop, this means the channel has been drained.
      if (!entry) break;
      // An entry read after the stop is dropped unposted.
      if (stopping.IsCancellationRequested()) continue;
      const auto typeName = EventTypeName(entry->Event);
      std::string body;
      std::optional<std::string> url;
      try {
        // A serialization or URL failure drops only this event, logged with a log-safe agent id,
        // and the loop goes on.
        body = EventBody(entry->Event);
        url = EventsUrl(ServerUrl, entry->AgentId);
        if (!url) throw std::invalid_argument("The agent id cannot name a path segment of the events URL.");
      } catch (...) {
        const auto agentId = LogSafeText(entry->AgentId);
        LogEventSerializationFailed(Log, std::current_exception(), typeName, agentId);
        continue;
      }
      // The result is not needed: false only follows the stop, which the next pass turns into
      // draining.
      co_await DeliverAsync(*url, body, stopping);
    }
  }
};

AgentRunEventQueue::AgentRunEventQueue(asio::any_io_executor loop, std::string serverUrl,
                                       platform::http::HttpTransport& transport,
                                       AccessTokenSource accessToken, platform::logging::Logger logger,
                                       AgentRunEventTimings timings)
    : impl_(std::make_shared<Impl>(loop, std::move(serverUrl), transport, std::move(accessToken),
                                   std::move(logger), timings)) {}

AgentRunEventQueue::~AgentRunEventQueue() {
  // Cancels the delivery loop; RunAsync's own reference keeps Impl alive until the loop unwinds.
  impl_->Delivery.Cancel();
}

void AgentRunEventQueue::Append(PendingEvent entry) {
  // The channel is written only on the loop; when it is full, the oldest pending event is dropped
  // for this one.
  asio::dispatch(impl_->Loop, [impl = impl_, entry = std::move(entry)]() mutable {
    impl->Queue.TryWrite(std::move(entry));
  });
}

void AgentRunEventQueue::Start(CancellationToken stopping) {
  // Later calls are ignored, along with their stop tokens.
  if (impl_->Started) return;
  impl_->Started = true;
  impl_->Delivery.Spawn(Impl::RunAsync(impl_, stopping));
}

asio::awaitable<void> AgentRunEventQueue::CloseAsync() {
  // Closing lets the loop finish what is queued: without a stop, the join waits until those
  // entries are posted, retries included.
  impl_->Queue.Close();
  co_await impl_->Delivery.JoinAsync();
  impl_->Client.reset();
}

std::optional<std::string> AgentRunEventQueue::EventsUrl(std::string_view serverUrl,
                                                         std::string_view agentId) {
  if (agentId.empty() || agentId == "." || agentId == "..") return std::nullopt;
  while (!serverUrl.empty() && serverUrl.back() == '/') serverUrl.remove_suffix(1);
  std::string url(serverUrl);
  url += "/api/agent-runs/";
  platform::text::AppendPercentEncoded(url, agentId);
  url += "/events";
  return url;
}

std::string_view AgentRunEventQueue::EventTypeName(const AgentRunEvent& event) {
  return std::visit(
      [](const auto& record) {
        // The name comes from each record type's JSON contract.
        return platform::json::JsonContract<std::decay_t<decltype(record)>>::TypeName;
      },
      event);
}

// The record is serialized with the default options and wrapped as {"event_type":"<type
// name>","data":<record>}.
std::string AgentRunEventQueue::EventBody(const AgentRunEvent& event) {
  const auto& options = core::MorvantelJsonContext::Default().GetOptions();
  std::string data =
      std::visit([&](const auto& record) { return platform::json::Serialize(record, options); }, event);
  std::string body = "{\"event_type\":\"";
  body += EventTypeName(event);  // a record's type name needs no escaping
  body += "\",\"data\":";
  body += data;
  body += '}';
  return body;
}

}  // namespace morvantel::daemon
