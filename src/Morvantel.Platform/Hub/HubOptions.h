#pragma once
// Everything a `HubConnection` is configured with. Every duration lives here so tests can run the real
// logic in milliseconds; the defaults are the hub protocol's usual client defaults.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace morvantel::platform::logging {
class LoggerFactory;
}

namespace morvantel::platform::hub {

namespace asio = boost::asio;

// What a retry policy is told before each automatic reconnect attempt.
struct RetryContext {
  std::int64_t PreviousRetryCount = 0;       // 0 before the first attempt
  std::chrono::milliseconds ElapsedTime{0};  // since the connection was lost
  std::exception_ptr RetryReason;            // why the connection was lost, or why the last attempt failed
};

// The delay before the next attempt; std::nullopt stops reconnecting (the connection closes for good).
using RetryPolicy = std::function<std::optional<std::chrono::milliseconds>(const RetryContext&)>;

// Called once per start or reconnect attempt. No value: connect without authorization. An exception
// fails that attempt only. When the attempt is stopped its coroutine is cancelled (its pending wait
// ends); it must then end soon, as disposal awaits it.
using AccessTokenProvider = std::function<asio::awaitable<std::optional<std::string>>()>;

struct HubTimings {
  // A ping is sent when nothing has been sent for this long.
  std::chrono::milliseconds KeepAliveInterval{15'000};
  // The connection is lost when nothing has been received for this long.
  std::chrono::milliseconds ServerTimeout{30'000};
  // Limit for the handshake response after the WebSocket is open.
  std::chrono::milliseconds HandshakeTimeout{15'000};
  // Limit for each negotiate exchange and for the WebSocket upgrade (TCP connect and TLS included).
  std::chrono::milliseconds ConnectTimeout{100'000};
  // Limit for the graceful part of a stop (the Close message and the WebSocket close handshake);
  // after it the TCP connection is dropped.
  std::chrono::milliseconds CloseTimeout{2'000};
  // Limit for each of DisposeAsync's waits, after the stop: for the handlers of invocations with an id
  // and token provider runs (cancelled first), and for the Closed and Reconnected runs. What still runs
  // after it is logged as a warning and left running.
  std::chrono::milliseconds DisposeTimeout{5'000};
};

struct HubTlsOptions {
  // A PEM file of extra trust anchors, added to the system store (tests use a CA made at test time).
  // Peer verification and the host-name check are always on.
  std::string ExtraCaFile;
};

struct HubOptions {
  // The hub's URL ("https://host/hubs/sessions"); http and https only. Its query is kept.
  std::string Url;
  AccessTokenProvider AccessToken;  // empty: never authorize
  RetryPolicy Retry;                // empty: no automatic reconnect
  HubTimings Timings;
  // Largest inbound record (and WebSocket message) accepted; a larger one breaks the connection.
  std::size_t MaxMessageBytes = 64u * 1024u * 1024u;
  // Invocations that wait for the dispatcher (behind one without an id still being handled), counted
  // by the size of their records. The receive loop never waits for room, so completions and pings are
  // read whatever the handlers do; going over the bound is a protocol error that loses the connection
  // (the retry policy then applies). One record is always taken into an empty queue, so the memory held
  // is at most max(this, MaxMessageBytes). 16 MiB is tens of thousands of ordinary commands.
  std::size_t MaxQueuedInvocationBytes = 16u * 1024u * 1024u;
  HubTlsOptions Tls;
  // Where the client's own log lines go (category "Morvantel.Platform.Hub.HubConnection"); null: nowhere.
  // Must outlive the connection.
  const logging::LoggerFactory* Logs = nullptr;
};

}  // namespace morvantel::platform::hub
