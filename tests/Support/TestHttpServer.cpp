// Beast parses the requests; responses are written as raw bytes, so a script can cut them off anywhere.
#include "Support/TestHttpServer.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "Morvantel.Platform/Http/TcpSockets.h"
#include "Morvantel.Platform/Net/AnyStream.h"

namespace morvantel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using morvantel::platform::net::AnyStream;
using namespace std::chrono_literals;

namespace {

// Compares header names case-insensitively, checking lengths first. Characters pass through
// unsigned char so that tolower always gets a valid argument.
bool NameEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool HasHeader(const ScriptedResponse& response, std::string_view name) {
  return std::any_of(response.Headers.begin(), response.Headers.end(),
                     [&](const auto& field) { return NameEquals(field.first, name); });
}

// Builds the status line, the scripted headers in order, and one framing header. Chunked responses
// get Transfer-Encoding; others get a Content-Length unless the script supplied one. That length
// is GeneratedBodyBytes when non-zero, else Body.size(). A scripted Content-Length is written as
// given, so it may announce a different size than what is sent.
std::string Head(const ScriptedResponse& response, bool close) {
  std::string head = "HTTP/1.1 " + std::to_string(response.Status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(response.Status))) + "\r\n";
  for (const auto& [name, value] : response.Headers) head += name + ": " + value + "\r\n";
  if (response.Chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (!HasHeader(response, "Content-Length")) {
    const auto length = response.GeneratedBodyBytes ? response.GeneratedBodyBytes : response.Body.size();
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  // This only adds the header; actually closing is left to Respond's caller.
  if (close) head += "Connection: close\r\n";
  return head + "\r\n";
}

std::string Chunk(std::string_view data) {
  char size[32];
  // The chunk size is written in lowercase hex with no leading zeros, so a 26-byte piece starts
  // with "1a\r\n".
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

}  // namespace

// A linear scan that returns the first match, so later duplicates are never seen.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [fieldName, value] : Headers)
    if (NameEquals(fieldName, name)) return value;
  return std::nullopt;
}

ScriptedResponse ScriptedResponse::Ok(std::string body,
                                      std::vector<std::pair<std::string, std::string>> headers) {
  ScriptedResponse response;
  response.Body = std::move(body);
  response.Headers = std::move(headers);
  return response;
}

ScriptedResponse ScriptedResponse::WithStatus(int status, std::string body) {
  ScriptedResponse response;
  response.Status = status;
  response.Body = std::move(body);
  return response;
}

ScriptedResponse ScriptedResponse::Failing(Fault fault, std::size_t afterBodyBytes, std::string body) {
  ScriptedResponse response;
  response.FaultMode = fault;
  response.FaultAfterBodyBytes = afterBodyBytes;
  response.Body = std::move(body);
  return response;
}

// Owns the listener, its io_context and thread, and the script state. The io thread reads and
// writes that state under `mutex`, and `changed` wakes waiters whenever a request, an accept or a
// stall is counted.
struct TestHttpServer::Impl {
  // Declared before the io_context: streams in coroutine frames that the io_context destroys still use it.
  std::optional<ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;  // guards everything below
  mutable std::condition_variable changed;
  std::deque<ScriptedResponse> script;
  std::function<ScriptedResponse(const RecordedRequest&)> handler;
  bool closeOnAccept = false;
  std::vector<RecordedRequest> requests;
  std::size_t accepted = 0;
  std::size_t stalls = 0;

  // Certificate and key loading throws on bad files before anything listens. Binding to port 0
  // lets the system pick the port, which is read back before the thread starts. AcceptLoop is
  // queued before run(), so the io_context has work and run() does not return at once.
  explicit Impl(std::optional<TlsFiles> files) {
    if (files) {
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain_file(files->CertificateFile.string());
      tls->use_private_key_file(files->KeyFile.string(), ssl::context::pem);
    }
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    // Close-on-exec like the daemon's own sockets: a test's child must not hold the server's connections.
    platform::http::ListenCloseOnExec(acceptor, endpoint);
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, AcceptLoop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  // stop() makes run() return even while connections or stall timers are pending, so join cannot
  // hang. The suspended coroutines are destroyed together with `io`.
  ~Impl() {
    io.stop();
    thread.join();
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      // Any accept error ends this loop for good, so no later connection is accepted.
      auto [error, socket] = co_await platform::http::AcceptCloseOnExecAsync(acceptor);
      if (error) co_return;
      std::size_t number = 0;
      bool close = false;
      {
        std::lock_guard lock(mutex);
        // Numbering starts at 1 and includes connections closed on accept, so a request's
        // Connection number follows accept order.
        number = ++accepted;
        close = closeOnAccept;
      }
      // Notified after unlocking; WaitFor's predicate re-checks the counters under the mutex.
      changed.notify_all();
      if (close) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      asio::co_spawn(io, Serve(std::move(socket), number), asio::detached);
    }
  }

  asio::awaitable<void> Serve(tcp::socket socket, std::size_t number) {
    try {
      // An exception from the handshake or from any read or write in Converse ends only this
      // connection.
      AnyStream stream = tls ? AnyStream::Tls(std::move(socket), *tls) : AnyStream::Plain(std::move(socket));
      co_await stream.async_tls_handshake(platform::net::TlsRole::Server, asio::use_awaitable);
      co_await Converse(stream, number);
    } catch (const std::exception&) {
      // The peer went away or the handshake failed: the connection simply ends.
    }
  }

  asio::awaitable<void> Converse(AnyStream& stream, std::size_t number) {
    beast::flat_buffer buffer;
    for (;;) {
      // A fresh parser is made for each request while `buffer` persists, so bytes of a pipelined
      // next request that arrived with this one are kept.
      http::request_parser<http::string_body> parser;
      // Bodies are capped at 64 MiB; a larger body fails the read and ends the connection without
      // recording the request.
      parser.body_limit(64 * 1024 * 1024);
      auto [error, ignoredSize] =
          co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)ignoredSize;
      if (error) co_return;
      auto& message = parser.get();
      RecordedRequest request;
      request.Method = std::string(message.method_string());
      request.Target = std::string(message.target());
      for (const auto& field : message.base())
        request.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      request.Body = message.body();
      request.Connection = number;
      // Choose runs before any delay or write, so a request is recorded even when its answer is
      // delayed, stalled or refused.
      auto response = Choose(request);
      bool keepAlive = co_await Respond(stream, response, message.keep_alive());
      // A false result covers Connection: close, cuts, raw bytes and the before-response faults.
      // For a reset, the socket is already closed and this second close only yields ignored
      // errors.
      if (!keepAlive) {
        Close(stream.Socket(), false);
        co_return;
      }
    }
  }

  // Takes the head of the script if there is one, else a copy of the handler. The handler is
  // called after unlocking, so it may call the server's locking methods without deadlocking.
  ScriptedResponse Choose(const RecordedRequest& request) {
    std::function<ScriptedResponse(const RecordedRequest&)> answer;
    std::optional<ScriptedResponse> scripted;
    {
      std::lock_guard lock(mutex);
      // Recorded before the answer is chosen, so a handler already sees its own request in
      // Requests().
      requests.push_back(request);
      if (!script.empty()) {
        scripted = std::move(script.front());
        script.pop_front();
      } else {
        answer = handler;
      }
    }
    changed.notify_all();
    if (scripted) return std::move(*scripted);
    if (answer) return answer(request);
    return ScriptedResponse::Ok();
  }

  // With `reset`, a zero-timeout linger makes close() abort the connection with a TCP reset.
  // Otherwise both directions are shut down first, giving an orderly FIN.
  static void Close(tcp::socket& socket, bool reset) {
    boost::system::error_code ignored;
    if (reset)
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
    else
      socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Returns whether the connection stays open for the next request.
  asio::awaitable<bool> Respond(AnyStream& stream, const ScriptedResponse& response, bool clientKeepsAlive) {
    using Fault = ScriptedResponse::Fault;
    // The timer is awaited, so the delay holds back only this connection; the others keep being
    // served on the same thread.
    if (response.Delay > 0ms) {
      asio::steady_timer timer(io, response.Delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Raw bytes bypass Head, the fault modes and generated bodies entirely.
    if (response.Raw) {
      co_await asio::async_write(stream, asio::buffer(*response.Raw), asio::use_awaitable);
      co_return false;
    }
    if (response.FaultMode == Fault::CloseBeforeResponse) co_return false;
    if (response.FaultMode == Fault::ResetBeforeResponse) {
      Close(stream.Socket(), true);
      co_return false;
    }
    // A generated body ignores FaultMode and the client's keep-alive. Its head always asks to
    // close, and the connection ends after the last piece.
    if (response.GeneratedBodyBytes) {
      const std::string head = Head(response, true);
      co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
      std::string piece(64 * 1024, '\0');
      // The 64 KiB piece repeats a to z, and each write sends at most one piece. For example,
      // 100000 bytes go out as 65536 and then 34464.
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + i % 26);
      for (std::size_t left = response.GeneratedBodyBytes; left > 0;) {
        const std::size_t now = std::min(left, piece.size());
        co_await asio::async_write(stream, asio::buffer(piece.data(), now), asio::use_awaitable);
        left -= now;
      }
      co_return false;
    }
    // For a cut, only the first FaultAfterBodyBytes of the body are sent, but Head still announces
    // the full Body.size(), so the client sees a short body.
    bool cut = response.FaultMode == Fault::CloseMidBody || response.FaultMode == Fault::StallMidBody;
    bool close = response.CloseAfter || !clientKeepsAlive;
    std::string_view body = response.Body;
    if (cut) body = body.substr(0, std::min(response.FaultAfterBodyBytes, body.size()));

    std::string bytes = Head(response, close);
    if (response.Chunked) {
      // A ChunkSize of 0 is treated as 1 so the loop always advances. With ChunkSize 4, a 10-byte
      // body becomes chunks of 4, 4 and 2 bytes.
      for (std::size_t at = 0; at < body.size(); at += std::max<std::size_t>(response.ChunkSize, 1))
        bytes += Chunk(body.substr(at, std::max<std::size_t>(response.ChunkSize, 1)));
      // A cut chunked body leaves out the final zero-size chunk, so it reads as unfinished.
      if (!cut) bytes += "0\r\n\r\n";
    } else {
      bytes += body;
    }
    // Head and body go out in a single write.
    co_await asio::async_write(stream, asio::buffer(bytes), asio::use_awaitable);

    // The stall is counted only after the partial response has been written, so by the time
    // WaitForStalls returns true those bytes have been handed to the socket.
    if (response.FaultMode == Fault::StallMidBody) {
      {
        std::lock_guard lock(mutex);
        ++stalls;
      }
      changed.notify_all();
      // Ten minutes outlasts any test, so the wait in effect ends when the destructor stops `io`.
      // as_tuple keeps an aborted wait from throwing.
      asio::steady_timer timer(io, 10min);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return false;
    }
    // The connection is kept only when nothing was cut and neither side asked to close.
    co_return !cut && !close;
  }

  template <class Predicate>
  bool WaitFor(std::chrono::milliseconds guard, Predicate predicate) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, guard, predicate);
  }
};

TestHttpServer::TestHttpServer() : impl_(std::make_unique<Impl>(std::nullopt)) {}

TestHttpServer::TestHttpServer(TlsFiles tls) : impl_(std::make_unique<Impl>(std::move(tls))) {}

TestHttpServer::~TestHttpServer() = default;

std::uint16_t TestHttpServer::Port() const {
  return impl_->port;
}

std::string TestHttpServer::BaseUrl() const {
  // The scheme depends on whether a TLS context was built, which means on which constructor ran.
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string TestHttpServer::Url(std::string_view target) const {
  return BaseUrl() + std::string(target);
}

// No notify is needed here: the script only feeds requests that have not yet been answered.
void TestHttpServer::Enqueue(ScriptedResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->script.push_back(std::move(response));
}

void TestHttpServer::SetHandler(std::function<ScriptedResponse(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

void TestHttpServer::SetCloseOnAccept(bool close) {
  std::lock_guard lock(impl_->mutex);
  impl_->closeOnAccept = close;
}

// Returns a copy, so the caller can inspect it while the server keeps appending.
std::vector<RecordedRequest> TestHttpServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t TestHttpServer::RequestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

std::size_t TestHttpServer::AcceptedConnections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::size_t TestHttpServer::StalledResponses() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stalls;
}

bool TestHttpServer::WaitForRequests(std::size_t count, std::chrono::milliseconds guard) const {
  // The lambda runs under impl_->mutex inside WaitFor, so it may read `requests` directly.
  return impl_->WaitFor(guard, [&] { return impl_->requests.size() >= count; });
}

bool TestHttpServer::WaitForStalls(std::size_t count, std::chrono::milliseconds guard) const {
  return impl_->WaitFor(guard, [&] { return impl_->stalls >= count; });
}

}  // namespace morvantel::testing
