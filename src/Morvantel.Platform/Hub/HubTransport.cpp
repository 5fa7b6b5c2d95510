#include "Morvantel.Platform/Hub/HubTransport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "Morvantel.Platform/Async/AsTuple.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Http/TcpSockets.h"
#include "Morvantel.Platform/Hub/HubWebSocketUpgrade.h"
#include "Morvantel.Platform/Net/AnyStream.h"
#include "Morvantel.Platform/Net/TlsClientContext.h"
#include "Morvantel.Platform/Net/Watchdog.h"

namespace morvantel::platform::hub {

namespace {

using morvantel::platform::http::ConnectCloseOnExecAsync;
using morvantel::platform::http::LimitUnsentBytes;

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using net::AnyStream;
using net::Watchdog;

constexpr std::size_t MaxHttpBody = 1024 * 1024;
// The backlog stays in the hub link's queue, which writes the hub's own messages (pings, completions) ahead
// of terminal output; the kernel holds no more than about this of it unsent, 128 ms of a 1 MB/s uplink
// (less makes the writes on a fast link small, and costs a fifth of its rate).
constexpr int MaxUnsentBytes = 128 * 1024;
// A TLS server answers a client's hello at once; this long without an answer is worth a line well before the
// connect time-out ends the attempt.
constexpr auto TlsSilenceNotice = std::chrono::seconds(10);

MORVANTEL_LOG_METHOD(LogTlsHandshakeUnanswered, Warning,
                     "The TLS handshake with '{Host}' has had no answer for {Seconds}s; the server may speak "
                     "plain http://",
                     std::string_view, std::int64_t);

asio::awaitable<tcp::resolver::results_type> ResolveAsync(asio::any_io_executor executor,
                                                          const HubEndpoint& endpoint, Watchdog& watchdog) {
  tcp::resolver resolver(executor);
  watchdog.SetAbort([&resolver] { resolver.cancel(); });
  auto [ec, results] = co_await resolver.async_resolve(endpoint.Host, endpoint.Port, AsTuple);
  watchdog.SetAbort({});
  if (ec) watchdog.Fail("Resolving the hub host", ec);
  co_return results;
}

// How a TLS server meets a plain HTTP request: it hangs up without a byte of HTTP, or sends a TLS record
// (an alert, 0x15, or a handshake, 0x16, of version 3.x).
bool LooksLikeTlsServer(const error_code& ec, bool gotSome, const beast::flat_buffer& received) {
  const auto* bytes = static_cast<const unsigned char*>(received.data().data());
  if (received.size() >= 2 && (bytes[0] == 0x15 || bytes[0] == 0x16) && bytes[1] == 0x03) return true;
  return !gotSome && (ec == http::error::end_of_stream || ec == asio::error::connection_reset);
}

asio::awaitable<HttpResponse> ExchangeAsync(AnyStream& stream, const HubEndpoint& endpoint,
                                            const HttpHeaders& headers, Watchdog& watchdog) {
  http::request<http::empty_body> request{http::verb::post, endpoint.Target, 11};
  request.set(http::field::host, endpoint.HostHeader);
  request.set(http::field::user_agent, HubUserAgent);
  for (const auto& [name, value] : headers) request.set(name, value);
  request.content_length(0);
  if (auto [ec, bytes] = co_await http::async_write(stream, request, AsTuple); ec)
    watchdog.Fail("Sending the negotiate request", ec);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(MaxHttpBody);
  if (auto [ec, bytes] = co_await http::async_read(stream, buffer, parser, AsTuple); ec) {
    if (!stream.IsTls() && LooksLikeTlsServer(ec, parser.got_some(), buffer))
      watchdog.Fail("Reading the negotiate response", ec.message() + "; the server may expect https://");
    watchdog.Fail("Reading the negotiate response", ec);
  }
  HttpResponse response;
  response.Status = parser.get().result_int();
  response.Body = std::move(parser.get().body());
  co_return response;
}

}  // namespace

struct HubTransport::Impl {
  asio::any_io_executor Executor;
  HubTransportSettings Settings;
  std::unique_ptr<ssl::context> Tls;
  // Whether the silence of a TLS server has been told: once per transport.
  std::shared_ptr<bool> TlsSilenceTold = std::make_shared<bool>(false);

  ssl::context& TlsContext() {
    if (!Tls) {
      try {
        Tls = net::MakeTlsClientContext(Settings.Tls.ExtraCaFile);
      } catch (const std::runtime_error& error) {
        throw HttpRequestError(error.what());
      }
    }
    return *Tls;
  }

  // TCP connect, then the TLS handshake for a secure endpoint. The watchdog's abort closes the stream.
  asio::awaitable<AnyStream> OpenAsync(const HubEndpoint& endpoint, Watchdog& watchdog) {
    auto results = co_await ResolveAsync(Executor, endpoint, watchdog);
    tcp::socket socket(Executor);
    watchdog.SetAbort([&socket] {
      error_code ignored;
      socket.close(ignored);
    });
    if (auto ec = co_await ConnectCloseOnExecAsync(socket, results); ec)
      watchdog.Fail("Connecting to the hub", ec);
    watchdog.SetAbort({});
    // Keystroke echoes and completions are small messages written while earlier ones are still unacknowledged:
    // with Nagle's algorithm each waited for the peer's (delayed) ACK, milliseconds per keystroke.
    error_code noDelay;
    socket.set_option(tcp::no_delay(true), noDelay);
    LimitUnsentBytes(socket, MaxUnsentBytes);
    AnyStream stream = endpoint.Secure ? AnyStream::Tls(std::move(socket), TlsContext())
                                       : AnyStream::Plain(std::move(socket));
    if (endpoint.Secure) {
      try {
        stream.VerifyPeerFor(endpoint.Host);
      } catch (const std::runtime_error& error) {
        throw HttpRequestError(error.what());
      }
      watchdog.SetAbort([&stream] { stream.Close(); });
      asio::steady_timer silence(Executor, TlsSilenceNotice);
      if (!*TlsSilenceTold) {
        // Cancelled with the timer when the handshake ends first; holds nothing of this transport, whose
        // end may come between the timer's expiry and its handler.
        silence.async_wait([told = TlsSilenceTold, log = Settings.Log, host = endpoint.Host](error_code ec) {
          if (ec || *told) return;
          *told = true;
          LogTlsHandshakeUnanswered(
              log, host, std::chrono::duration_cast<std::chrono::seconds>(TlsSilenceNotice).count());
        });
      }
      auto [ec] = co_await stream.async_tls_handshake(net::TlsRole::Client, AsTuple);
      silence.cancel();
      if (ec) watchdog.Fail("The TLS handshake", stream.HandshakeFailure(ec), AnyStream::PlainServerHint);
      watchdog.SetAbort({});
    }
    co_return stream;
  }
};

HubTransport::HubTransport(asio::any_io_executor executor, HubTransportSettings settings)
    : impl_(std::make_unique<Impl>(Impl{std::move(executor), std::move(settings), nullptr})) {}

HubTransport::~HubTransport() = default;

asio::awaitable<HttpResponse> HubTransport::PostAsync(const HubEndpoint& endpoint, const HttpHeaders& headers,
                                                      CancellationToken cancel) {
  cancel.ThrowIfCancellationRequested();
  Watchdog watchdog(impl_->Executor, impl_->Settings.ConnectTimeout, cancel);
  AnyStream stream = co_await impl_->OpenAsync(endpoint, watchdog);
  watchdog.SetAbort([&stream] { stream.Close(); });
  HttpResponse response = co_await ExchangeAsync(stream, endpoint, headers, watchdog);
  // No TLS shutdown: a peer that never answers it would hold the caller; the response is complete.
  watchdog.SetAbort({});
  stream.Close();
  co_return response;
}

asio::awaitable<std::unique_ptr<HubWebSocket>> HubTransport::ConnectWebSocketAsync(
    const HubEndpoint& endpoint, const HttpHeaders& headers, CancellationToken cancel) {
  cancel.ThrowIfCancellationRequested();
  Watchdog watchdog(impl_->Executor, impl_->Settings.ConnectTimeout, cancel);
  AnyStream stream = co_await impl_->OpenAsync(endpoint, watchdog);
  co_return co_await UpgradeToWebSocketAsync(std::move(stream), endpoint, headers, impl_->Settings, watchdog);
}

}  // namespace morvantel::platform::hub
