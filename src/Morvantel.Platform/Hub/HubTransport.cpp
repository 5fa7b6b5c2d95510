#include "Morvantel.Platform/Hub/HubTransport.h"

#include <array>
#include <functional>
#include <optional>
#include <stop_token>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Http/TcpSockets.h"

namespace morvantel::platform::hub {

namespace {

using morvantel::platform::http::ConnectCloseOnExecAsync;

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto Tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t MaxHttpBody = 1024 * 1024;
constexpr std::size_t ReadChunk = 64 * 1024;
constexpr std::string_view UserAgent = "morvantel-daemon hub client";

// Bounds a sequence of operations by a time-out and a token: either one runs `abort` (closing the socket
// or cancelling the resolver), which ends the pending operation. Declare it after what `abort` touches.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor executor, std::chrono::milliseconds timeout, const CancellationToken& token)
      : state_(std::make_shared<State>()), timer_(executor) {
    if (timeout.count() > 0) {
      timer_.expires_after(timeout);
      timer_.async_wait([weak = std::weak_ptr<State>(state_)](error_code ec) {
        if (ec) return;
        if (auto state = weak.lock()) state->Fire(true);
      });
    }
    callback_.emplace(token.StopToken(), Post{executor, state_});
  }
  ~Watchdog() {
    callback_.reset();
    timer_.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void SetAbort(std::function<void()> abort) {
    state_->Abort = std::move(abort);
    if (state_->Fired && state_->Abort) state_->Abort();
  }
  bool TimedOut() const noexcept { return state_->TimedOut; }
  bool Canceled() const noexcept { return state_->Canceled; }

  [[noreturn]] void Fail(std::string_view what, const error_code& ec) const {
    if (Canceled()) throw OperationCanceledError();
    if (TimedOut()) throw HttpRequestError(std::string(what) + " timed out.");
    throw HttpRequestError(std::string(what) + " failed: " + ec.message());
  }

 private:
  struct State {
    std::function<void()> Abort;
    bool Fired = false;
    bool TimedOut = false;
    bool Canceled = false;
    void Fire(bool timedOut) {
      if (Fired) return;
      Fired = true;
      (timedOut ? TimedOut : Canceled) = true;
      if (Abort) Abort();
    }
  };
  // Stop callbacks run on the requesting thread: only post from there.
  struct Post {
    asio::any_io_executor Executor;
    std::weak_ptr<State> Weak;
    void operator()() noexcept {
      asio::post(Executor, [weak = Weak] {
        if (auto state = weak.lock()) state->Fire(false);
      });
    }
  };

  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
  std::optional<std::stop_callback<Post>> callback_;
};

bool IsIpAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

asio::awaitable<tcp::resolver::results_type> ResolveAsync(asio::any_io_executor executor,
                                                          const HubEndpoint& endpoint, Watchdog& watchdog) {
  tcp::resolver resolver(executor);
  watchdog.SetAbort([&resolver] { resolver.cancel(); });
  auto [ec, results] = co_await resolver.async_resolve(endpoint.Host, endpoint.Port, Tuple);
  watchdog.SetAbort({});
  if (ec) watchdog.Fail("Resolving the hub host", ec);
  co_return results;
}

template <class SslStream>
void ConfigureTls(SslStream& stream, const HubEndpoint& endpoint) {
  if (!IsIpAddress(endpoint.Host) && !SSL_set_tlsext_host_name(stream.native_handle(), endpoint.Host.c_str()))
    throw HttpRequestError("Setting the TLS server name failed.");
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(endpoint.Host));
}

template <class Ws>
class WebSocketImpl final : public HubWebSocket {
 public:
  template <class... Args>
  explicit WebSocketImpl(std::chrono::milliseconds closeTimeout, Args&&... args)
      : ws_(std::forward<Args>(args)...), closeTimeout_(closeTimeout) {}

  Ws& Stream() noexcept { return ws_; }

  asio::awaitable<WebSocketReadResult> ReadSomeAsync(std::string& out) override {
    auto [ec, bytes] = co_await ws_.async_read_some(asio::buffer(chunk_), Tuple);
    out.append(chunk_.data(), bytes);
    WebSocketReadResult result;
    if (!ec) co_return result;
    result.Open = false;
    if (ec == websocket::error::closed) {
      result.PeerClosed = true;
      result.Reason = "The server closed the WebSocket (code " + std::to_string(ws_.reason().code) + ").";
    } else {
      result.Reason = "The WebSocket read failed: " + ec.message();
    }
    co_return result;
  }

  asio::awaitable<void> WriteAsync(std::string_view text) override {
    auto [ec, bytes] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), Tuple);
    if (ec) throw ConnectionClosedError("The WebSocket write failed: " + ec.message());
  }

  asio::awaitable<void> CloseAsync() override {
    if (closing_) co_return;
    closing_ = true;
    // A peer that never answers the close frame (or never reads) must not hold the stop: drop the
    // connection when the time-out ends.
    Watchdog watchdog(ws_.get_executor(), closeTimeout_, CancellationToken::None());
    watchdog.SetAbort([this] { Abort(); });
    // Whether the peer answered or not, the connection ends here.
    (void)co_await ws_.async_close(websocket::close_code::normal, Tuple);
    Abort();
  }

  void Abort() noexcept override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  Ws ws_;
  std::chrono::milliseconds closeTimeout_;
  bool closing_ = false;
  std::array<char, ReadChunk> chunk_{};
};

using PlainWebSocket = websocket::stream<beast::tcp_stream>;
using TlsWebSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Stream>
asio::awaitable<HttpResponse> ExchangeAsync(Stream& stream, const HubEndpoint& endpoint,
                                            const HttpHeaders& headers, Watchdog& watchdog) {
  http::request<http::empty_body> request{http::verb::post, endpoint.Target, 11};
  request.set(http::field::host, endpoint.HostHeader);
  request.set(http::field::user_agent, UserAgent);
  for (const auto& [name, value] : headers) request.set(name, value);
  request.content_length(0);
  if (auto [ec, bytes] = co_await http::async_write(stream, request, Tuple); ec)
    watchdog.Fail("Sending the negotiate request", ec);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(MaxHttpBody);
  if (auto [ec, bytes] = co_await http::async_read(stream, buffer, parser, Tuple); ec)
    watchdog.Fail("Reading the negotiate response", ec);
  HttpResponse response;
  response.Status = parser.get().result_int();
  response.Body = std::move(parser.get().body());
  co_return response;
}

template <class Ws>
asio::awaitable<void> UpgradeAsync(Ws& ws, const HubEndpoint& endpoint, const HttpHeaders& headers,
                                   const HubTransportSettings& settings, Watchdog& watchdog) {
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    request.set(http::field::user_agent, UserAgent);
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  ws.read_message_max(settings.MaxMessageBytes);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(64 * 1024);
  ws.text(true);
  websocket::response_type response;
  if (auto [ec] = co_await ws.async_handshake(response, endpoint.HostHeader, endpoint.Target, Tuple); ec) {
    if (ec == websocket::error::upgrade_declined && !watchdog.Canceled() && !watchdog.TimedOut())
      throw HttpRequestError("The WebSocket upgrade was refused with status " +
                             std::to_string(response.result_int()) + ".");
    watchdog.Fail("The WebSocket upgrade", ec);
  }
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = settings.CloseTimeout;
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  ws.set_option(timeout);
}

}  // namespace

struct HubTransport::Impl {
  asio::any_io_executor Executor;
  HubTransportSettings Settings;
  std::unique_ptr<ssl::context> Tls;

  ssl::context& TlsContext() {
    if (Tls) return *Tls;
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    error_code ec;
    context->set_default_verify_paths(ec);
    if (ec) throw HttpRequestError("Loading the system's trusted certificates failed: " + ec.message());
    if (!Settings.Tls.ExtraCaFile.empty()) {
      context->load_verify_file(Settings.Tls.ExtraCaFile, ec);
      if (ec) throw HttpRequestError("Loading the extra CA file failed: " + ec.message());
    }
    context->set_verify_mode(ssl::verify_peer);
    Tls = std::move(context);
    return *Tls;
  }
};

HubTransport::HubTransport(asio::any_io_executor executor, HubTransportSettings settings)
    : impl_(std::make_unique<Impl>(Impl{std::move(executor), std::move(settings), nullptr})) {}

HubTransport::~HubTransport() = default;

asio::awaitable<HttpResponse> HubTransport::PostAsync(const HubEndpoint& endpoint, const HttpHeaders& headers,
                                                      CancellationToken cancel) {
  cancel.ThrowIfCancellationRequested();
  auto executor = impl_->Executor;
  if (endpoint.Secure) {
    beast::ssl_stream<beast::tcp_stream> stream(executor, impl_->TlsContext());
    Watchdog watchdog(executor, impl_->Settings.ConnectTimeout, cancel);
    auto results = co_await ResolveAsync(executor, endpoint, watchdog);
    watchdog.SetAbort([&stream] { beast::get_lowest_layer(stream).close(); });
    if (auto ec = co_await ConnectCloseOnExecAsync(beast::get_lowest_layer(stream).socket(), results); ec)
      watchdog.Fail("Connecting to the hub", ec);
    ConfigureTls(stream, endpoint);
    if (auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, Tuple); ec)
      watchdog.Fail("The TLS handshake", ec);
    HttpResponse response = co_await ExchangeAsync(stream, endpoint, headers, watchdog);
    // No TLS shutdown: a peer that never answers it would hold the caller; the response is complete.
    beast::get_lowest_layer(stream).close();
    co_return response;
  }
  beast::tcp_stream stream(executor);
  Watchdog watchdog(executor, impl_->Settings.ConnectTimeout, cancel);
  auto results = co_await ResolveAsync(executor, endpoint, watchdog);
  watchdog.SetAbort([&stream] { stream.close(); });
  if (auto ec = co_await ConnectCloseOnExecAsync(stream.socket(), results); ec)
    watchdog.Fail("Connecting to the hub", ec);
  HttpResponse response = co_await ExchangeAsync(stream, endpoint, headers, watchdog);
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
  co_return response;
}

asio::awaitable<std::unique_ptr<HubWebSocket>> HubTransport::ConnectWebSocketAsync(
    const HubEndpoint& endpoint, const HttpHeaders& headers, CancellationToken cancel) {
  cancel.ThrowIfCancellationRequested();
  auto executor = impl_->Executor;
  const HubTransportSettings& settings = impl_->Settings;
  if (endpoint.Secure) {
    auto socket =
        std::make_unique<WebSocketImpl<TlsWebSocket>>(settings.CloseTimeout, executor, impl_->TlsContext());
    auto& ws = socket->Stream();
    Watchdog watchdog(executor, settings.ConnectTimeout, cancel);
    auto results = co_await ResolveAsync(executor, endpoint, watchdog);
    watchdog.SetAbort([&ws] { beast::get_lowest_layer(ws).close(); });
    if (auto ec = co_await ConnectCloseOnExecAsync(beast::get_lowest_layer(ws).socket(), results); ec)
      watchdog.Fail("Connecting to the hub", ec);
    ConfigureTls(ws.next_layer(), endpoint);
    if (auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, Tuple); ec)
      watchdog.Fail("The TLS handshake", ec);
    co_await UpgradeAsync(ws, endpoint, headers, settings, watchdog);
    co_return std::unique_ptr<HubWebSocket>(std::move(socket));
  }
  auto socket = std::make_unique<WebSocketImpl<PlainWebSocket>>(settings.CloseTimeout, executor);
  auto& ws = socket->Stream();
  Watchdog watchdog(executor, settings.ConnectTimeout, cancel);
  auto results = co_await ResolveAsync(executor, endpoint, watchdog);
  watchdog.SetAbort([&ws] { beast::get_lowest_layer(ws).close(); });
  if (auto ec = co_await ConnectCloseOnExecAsync(beast::get_lowest_layer(ws).socket(), results); ec)
    watchdog.Fail("Connecting to the hub", ec);
  co_await UpgradeAsync(ws, endpoint, headers, settings, watchdog);
  co_return std::unique_ptr<HubWebSocket>(std::move(socket));
}

}  // namespace morvantel::platform::hub
