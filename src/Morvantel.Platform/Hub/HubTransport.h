#pragma once
// The network under the hub connection: one HTTP POST (negotiate) and WebSocket connections, over plain
// TCP or TLS. Beast and Asio's SSL live in HubTransport.cpp only.
//
// TLS always verifies the peer against the system store (plus `HubTlsOptions::ExtraCaFile`), sends SNI
// and checks the host name. WebSockets use text frames and never offer per-message compression.
//
// Everything lives on the executor given at construction; not thread-safe.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Http/TcpSockets.h"
#include "Morvantel.Platform/Hub/HubOptions.h"
#include "Morvantel.Platform/Hub/HubUrl.h"
#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::platform::hub {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  unsigned Status = 0;
  std::string Body;
};

struct HubTransportSettings {
  HubTlsOptions Tls;
  std::chrono::milliseconds ConnectTimeout{100'000};
  std::chrono::milliseconds CloseTimeout{2'000};
  std::size_t MaxMessageBytes = 64u * 1024u * 1024u;
  // Told once when a TLS handshake has had no answer for a while (a plain HTTP server waits silently for the
  // rest of what it takes for a request, until the connect time-out).
  logging::Logger Log{};
};

// How a read ended when it did not deliver bytes.
struct WebSocketReadResult {
  bool Open = true;         // false: the connection has ended; nothing more will arrive
  bool PeerClosed = false;  // the peer sent a WebSocket close frame
  std::string Reason;       // for logs: the close code or the transport error (never data)
};

// One open WebSocket. At most one read and one write at a time; CloseAsync and Abort may be called
// while either is pending.
class HubWebSocket {
 public:
  virtual ~HubWebSocket() = default;

  // Appends what has arrived (one frame's worth or less) to `out`.
  virtual asio::awaitable<WebSocketReadResult> ReadSomeAsync(std::string& out) = 0;
  // Writes `text` as one text message. Throws ConnectionClosedError when the connection fails.
  virtual asio::awaitable<void> WriteAsync(std::string_view text) = 0;
  // Close handshake with code 1000, bounded by the close time-out; then the TCP connection is dropped.
  // Never throws.
  virtual asio::awaitable<void> CloseAsync() = 0;
  // Drops the TCP connection now; pending operations end.
  virtual void Abort() noexcept = 0;
  // What the kernel holds of the bytes written (below the WebSocket and TLS layers), and how fast the peer
  // acknowledges them; empty when it tells none.
  virtual std::optional<platform::http::TcpSendBacklog> SendBacklog() noexcept = 0;
};

class HubTransport {
 public:
  HubTransport(asio::any_io_executor executor, HubTransportSettings settings);
  ~HubTransport();
  HubTransport(const HubTransport&) = delete;
  HubTransport& operator=(const HubTransport&) = delete;

  // POST with an empty body; the response whatever its status (bodies over 1 MiB fail). Throws
  // HttpRequestError on transport failures and time-out, OperationCanceledError when `cancel` fires.
  asio::awaitable<HttpResponse> PostAsync(const HubEndpoint& endpoint, const HttpHeaders& headers,
                                          CancellationToken cancel);

  // Opens a WebSocket. Throws HttpRequestError when the upgrade is refused (the text names the status),
  // on transport failures and time-out; OperationCanceledError when `cancel` fires.
  asio::awaitable<std::unique_ptr<HubWebSocket>> ConnectWebSocketAsync(const HubEndpoint& endpoint,
                                                                       const HttpHeaders& headers,
                                                                       CancellationToken cancel);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvantel::platform::hub
