/*
 * Upgrades an open stream to a WebSocket and returns it as a HubWebSocket. UpgradeToWebSocketAsync
 * configures the new WebSocketImpl's stream in place, runs the handshake while the caller's
 * watchdog may abort it, then sets the close timeout. WebSocketImpl reads through one fixed
 * buffer, writes text frames, closes at most once under its own watchdog, and aborts by closing
 * the stream beneath the WebSocket layer.
 */
#include "Morvantel.Platform/Hub/HubWebSocketUpgrade.h"

#include <array>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "Morvantel.Platform/Async/AsTuple.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Net/AnyStream.h"
#include "Morvantel.Platform/Net/Watchdog.h"

namespace morvantel::platform::hub {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using net::AnyStream;
using net::Watchdog;

constexpr std::size_t ReadChunk = 64 * 1024;

using Ws = websocket::stream<AnyStream>;

class WebSocketImpl final : public HubWebSocket {
 public:
  WebSocketImpl(std::chrono::milliseconds closeTimeout, AnyStream stream)
      : ws_(std::move(stream)), closeTimeout_(closeTimeout) {}

  Ws& Stream() noexcept { return ws_; }

  asio::awaitable<WebSocketReadResult> ReadSomeAsync(std::string& out) override {
    // Bytes are appended before the error is checked, so data delivered together with an error is
    // kept.
    auto [ec, bytes] = co_await ws_.async_read_some(asio::buffer(chunk_), AsTuple);
    out.append(chunk_.data(), bytes);
    WebSocketReadResult result;
    if (!ec) co_return result;
    result.Open = false;
    // closed means the peer's close frame arrived; reason() then holds the code that frame
    // carried.
    if (ec == websocket::error::closed) {
      result.PeerClosed = true;
      result.Reason = "The server closed the WebSocket (code " + std::to_string(ws_.reason().code) + ").";
    } else {
      result.Reason = "The WebSocket read failed: " + ec.message();
    }
    co_return result;
  }

  asio::awaitable<void> WriteAsync(std::string_view text) override {
    auto [ec, bytes] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), AsTuple);
    if (ec) throw ConnectionClosedError("The WebSocket write failed: " + ec.message());
  }

  asio::awaitable<void> CloseAsync() override {
    // A second call returns at once, so the close runs only once per socket.
    if (closing_) co_return;
    closing_ = true;
    // A peer that never answers the close frame (or never reads) must not hold the stop: drop the
    // connection when the time-out ends.
    Watchdog watchdog(ws_.get_executor(), closeTimeout_, CancellationToken::None());
    watchdog.SetAbort([this] { Abort(); });
    // Whether the peer answered or not, the connection ends here.
    (void)co_await ws_.async_close(websocket::close_code::normal, AsTuple);
    Abort();
  }

  void Abort() noexcept override { ws_.next_layer().Close(); }

  std::optional<platform::http::TcpSendBacklog> SendBacklog() noexcept override {
    return platform::http::ReadSendBacklog(ws_.next_layer().Socket());
  }

 private:
  Ws ws_;
  std::chrono::milliseconds closeTimeout_;
  bool closing_ = false;
  // Shared by every read, so reads must not overlap.
  std::array<char, ReadChunk> chunk_{};
};

}  // namespace

asio::awaitable<std::unique_ptr<HubWebSocket>> UpgradeToWebSocketAsync(AnyStream stream,
                                                                       const HubEndpoint& endpoint,
                                                                       const HttpHeaders& headers,
                                                                       const HubTransportSettings& settings,
                                                                       Watchdog& watchdog) {
  auto socket = std::make_unique<WebSocketImpl>(settings.CloseTimeout, std::move(stream));
  Ws& ws = socket->Stream();
  // The watchdog aborts the handshake by closing the stream; the abort is cleared below before the
  // socket is returned, so it never outlives this call.
  watchdog.SetAbort([&ws] { ws.next_layer().Close(); });
  // Headers are set after the user agent, so a User-Agent entry among them replaces HubUserAgent.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    request.set(http::field::user_agent, HubUserAgent);
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  ws.read_message_max(settings.MaxMessageBytes);
  // Each write goes out as one frame; incoming messages above MaxMessageBytes fail the read.
  ws.auto_fragment(false);
  ws.write_buffer_bytes(64 * 1024);
  ws.text(true);
  websocket::response_type response;
  if (auto [ec] = co_await ws.async_handshake(response, endpoint.HostHeader, endpoint.Target, AsTuple); ec) {
    // Only a refusal that the watchdog did not cause names the server's status; every other
    // failure goes to watchdog.Fail.
    if (ec == websocket::error::upgrade_declined && !watchdog.Canceled() && !watchdog.TimedOut())
      throw HttpRequestError("The WebSocket upgrade was refused with status " +
                             std::to_string(response.result_int()) + ".");
    watchdog.Fail("The WebSocket upgrade", ec);
  }
  watchdog.SetAbort({});
  websocket::stream_base::timeout timeout{};
  // From here handshake_timeout bounds the close handshake; this layer adds no idle time-out and
  // sends no pings.
  timeout.handshake_timeout = settings.CloseTimeout;
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  ws.set_option(timeout);
  co_return std::unique_ptr<HubWebSocket>(std::move(socket));
}

}  // namespace morvantel::platform::hub
