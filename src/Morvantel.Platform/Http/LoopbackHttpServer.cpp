#include "Morvantel.Platform/Http/LoopbackHttpServer.h"

#include <algorithm>
#include <array>
#include <list>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Async/TaskGroup.h"
#include "Morvantel.Platform/Core/Invariant.h"
#include "Morvantel.Platform/Http/TcpSockets.h"
#include "Morvantel.Platform/Net/AnyStream.h"
#include "Morvantel.Platform/Net/Watchdog.h"
#include "Morvantel.Platform/Process/ProcessWide.h"

namespace morvantel::platform::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using boost::asio::ip::tcp;
using boost::system::error_code;
using net::AnyStream;
using net::Watchdog;

constexpr auto Tuple = asio::as_tuple(asio::use_awaitable);

// After an accept error (descriptors exhausted, say), before accepting again: retrying at once would spin.
constexpr std::chrono::milliseconds AcceptRetryPause{100};
// How long a connection whose request was not read to its end is drained after the response: closing with
// unread bytes sends a reset, which can destroy the response before the client has read it.
constexpr std::chrono::milliseconds LingerLimit{1000};

constexpr std::string_view RefusalText =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view ContinueText = "HTTP/1.1 100 Continue\r\n\r\n";

// Asio opens without close-on-exec, and a child that inherited the listener would keep the port after the
// daemon ends. Accepted connections are made close-on-exec by the accept itself.
void MarkCloseOnExec(int fd) noexcept {
  try {
    process::SetCloseOnExec(fd);
  } catch (...) {
    // The descriptor was just opened by us; it cannot be closed under our feet.
  }
}

bool IsParseError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

LoopbackResponse Status(int status) {
  return LoopbackResponse{status, {}, {}};
}

// Answers 503 and closes, without a task or a wait: a socket's send buffer takes the few bytes at once.
void Refuse(tcp::socket& socket) noexcept {
  error_code ignored;
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(RefusalText.data(), RefusalText.size()), ignored);
  socket.close(ignored);
}

class ConnectionPlace;

}  // namespace

struct LoopbackHttpServer::State {
  State(asio::any_io_executor loop, LoopbackServerLimits limits, logging::Logger logger)
      : Loop(loop),
        Limits(limits),
        Log(std::move(logger)),
        Acceptor(loop),
        Tasks(loop, [log = Log](std::exception_ptr error) {
          log.Error("A connection of the loopback HTTP server failed", error);
        }) {}

  asio::any_io_executor Loop;
  LoopbackServerLimits Limits;
  logging::Logger Log;
  tcp::acceptor Acceptor;
  RouteFilter Filter;
  Handler Serve;
  StopSource Stopping;
  TaskGroup Tasks;
  std::size_t Active = 0;  // places taken, MaxConnections at most
  // The connections holding a place that have not sent their whole request head yet, oldest first.
  std::list<ConnectionPlace*> AwaitingHead;
  std::uint16_t Port = 0;
  bool Started = false;
  bool Stopped = false;
};

namespace {

// A connection's place among the MaxConnections, taken by the accept loop and given back when its task
// ends. Until its request head is in, a newer connection may take the place over: this one is then
// answered 503 and closed. Idle connections that any local process can open would otherwise hold every
// place and starve the hooks.
class ConnectionPlace {
 public:
  explicit ConnectionPlace(LoopbackHttpServer::State& state) : state_(state) {
    ++state_.Active;
    waiting_ = state_.AwaitingHead.insert(state_.AwaitingHead.end(), this);
  }
  ~ConnectionPlace() {
    HeadRead();
    if (!givenUp_) --state_.Active;
  }
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;

  // The socket that GiveUp closes, once the connection's task holds it.
  void Attach(tcp::socket& socket) noexcept { socket_ = &socket; }
  // The head was read, or its read ended: the place is kept to the end.
  void HeadRead() noexcept {
    if (waiting_ == state_.AwaitingHead.end()) return;
    state_.AwaitingHead.erase(waiting_);
    waiting_ = state_.AwaitingHead.end();
  }
  void GiveUp() noexcept {
    HeadRead();
    givenUp_ = true;
    --state_.Active;
    if (socket_ != nullptr) Refuse(*socket_);
  }
  bool GivenUp() const noexcept { return givenUp_; }

 private:
  LoopbackHttpServer::State& state_;
  std::list<ConnectionPlace*>::iterator waiting_;
  tcp::socket* socket_ = nullptr;
  bool givenUp_ = false;
};

// Reads and throws away what the client still sends, until it closes or the limit passes, then closes.
asio::awaitable<void> LingerAndCloseAsync(AnyStream& stream, std::chrono::milliseconds limit,
                                          CancellationToken stopping) {
  error_code ignored;
  stream.Socket().shutdown(tcp::socket::shutdown_send, ignored);
  Watchdog watchdog(stream.get_executor(), limit, stopping);
  watchdog.SetAbort([&stream] { stream.Close(); });
  std::array<char, 4096> sink{};
  for (;;) {
    auto [ec, bytes] = co_await stream.async_read_some(asio::buffer(sink), Tuple);
    if (ec) break;
  }
  stream.Close();
}

asio::awaitable<void> WriteResponseAsync(AnyStream& stream, const LoopbackResponse& reply,
                                         std::chrono::milliseconds timeout) {
  bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(reply.Status), 11};
  if (!reply.ContentType.empty()) response.set(bhttp::field::content_type, reply.ContentType);
  response.keep_alive(false);
  response.body() = reply.Body;
  response.prepare_payload();
  // Not bound to the stop signal: a reply made while stopping (a denial) should still reach the client.
  Watchdog watchdog(stream.get_executor(), timeout, CancellationToken::None());
  watchdog.SetAbort([&stream] { stream.Close(); });
  (void)co_await bhttp::async_write(stream, response, Tuple);
}

asio::awaitable<void> ServeConnectionAsync(std::shared_ptr<LoopbackHttpServer::State> state,
                                           tcp::socket socket, std::unique_ptr<ConnectionPlace> place);

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(asio::any_io_executor loop, std::uint16_t port,
                                       LoopbackServerLimits limits, logging::Logger logger)
    : state_(std::make_shared<State>(loop, limits, std::move(logger))) {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto& acceptor = state_->Acceptor;
  error_code ec;
  const auto fail = [&](std::string_view step) {
    throw LoopbackListenError(
        std::string(step) + " 127.0.0.1:" + std::to_string(port) + " failed: " + ec.message(), ec.value());
  };
  if (acceptor.open(endpoint.protocol(), ec); ec) fail("Opening a listener on");
  MarkCloseOnExec(acceptor.native_handle());
  if (acceptor.bind(endpoint, ec); ec) fail("Binding");
  if (acceptor.listen(tcp::acceptor::max_listen_connections, ec); ec) fail("Listening on");
  state_->Port = acceptor.local_endpoint(ec).port();
  if (ec) fail("Reading the port of");
}

LoopbackHttpServer::~LoopbackHttpServer() {
  error_code ignored;
  state_->Stopped = true;
  state_->Acceptor.close(ignored);
  state_->Stopping.RequestStop();
  state_->Tasks.Cancel();
}

std::uint16_t LoopbackHttpServer::Port() const noexcept {
  return state_->Port;
}

std::size_t LoopbackHttpServer::ActiveConnections() const noexcept {
  return state_->Active;
}

namespace {

asio::awaitable<void> AcceptLoopAsync(std::shared_ptr<LoopbackHttpServer::State> state) {
  const auto stopping = state->Stopping.Token();
  while (!stopping.IsCancellationRequested() && state->Acceptor.is_open()) {
    auto [ec, socket] = co_await AcceptCloseOnExecAsync(state->Acceptor);
    if (stopping.IsCancellationRequested() || ec == asio::error::operation_aborted) break;
    if (ec) {
      // The listener stays open: new clients must not find a dead port until the daemon restarts.
      state->Log.Error("The loopback HTTP server could not accept a connection ({Reason}); accepting again",
                       ec.message());
      try {
        co_await DelayAsync(AcceptRetryPause, stopping);
      } catch (const OperationCanceledError&) {
        break;
      }
      continue;
    }
    if (state->Active >= state->Limits.MaxConnections) {
      if (state->AwaitingHead.empty()) {
        Refuse(socket);  // every place serves a whole request
        continue;
      }
      state->AwaitingHead.front()->GiveUp();
    }
    // Taken here, not when the task first runs: a burst of connections must not all pass the check.
    auto place = std::make_unique<ConnectionPlace>(*state);
    state->Tasks.Spawn(ServeConnectionAsync(state, std::move(socket), std::move(place)));
  }
}

asio::awaitable<void> ServeConnectionAsync(std::shared_ptr<LoopbackHttpServer::State> state,
                                           tcp::socket socket, std::unique_ptr<ConnectionPlace> place) {
  if (place->GivenUp()) {
    Refuse(socket);  // before the task first ran
    co_return;
  }
  const auto stopping = state->Stopping.Token();
  const auto& limits = state->Limits;
  AnyStream stream = AnyStream::Plain(std::move(socket));
  place->Attach(stream.Socket());
  beast::flat_buffer buffer;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.MaxHeaderBytes));
  parser.body_limit(limits.MaxBodyBytes);

  std::optional<LoopbackResponse> early;  // answered without the handler
  {
    Watchdog watchdog(state->Loop, limits.IoTimeout, stopping);
    watchdog.SetAbort([&stream] { stream.Close(); });
    error_code headerError;
    bool headLate = false;
    {
      Watchdog headWatchdog(state->Loop, limits.HeadTimeout, stopping);
      headWatchdog.SetAbort([&stream] { stream.Close(); });
      std::tie(headerError, std::ignore) = co_await bhttp::async_read_header(stream, buffer, parser, Tuple);
      headLate = headWatchdog.TimedOut();
    }
    place->HeadRead();
    if (place->GivenUp()) co_return;
    if (headerError) {
      if (headLate || watchdog.TimedOut() || watchdog.Canceled()) co_return;
      if (headerError == bhttp::error::header_limit) {
        early = Status(431);
      } else if (headerError == bhttp::error::body_limit) {
        early = Status(413);  // a Content-Length over the limit fails as soon as the header is complete
      } else if (IsParseError(headerError)) {
        early = Status(400);
      } else {
        co_return;  // the client went away
      }
    } else if (!state->Filter(parser.get().method_string(), parser.get().target())) {
      early = Status(404);
    } else {
      if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
        auto [continueError, continueBytes] =
            co_await asio::async_write(stream, asio::buffer(ContinueText.data(), ContinueText.size()), Tuple);
        if (continueError) co_return;
      }
      auto [bodyError, bodyBytes] = co_await bhttp::async_read(stream, buffer, parser, Tuple);
      if (bodyError) {
        if (watchdog.TimedOut() || watchdog.Canceled()) co_return;
        if (bodyError == bhttp::error::body_limit) {
          early = Status(413);
        } else if (IsParseError(bodyError)) {
          early = Status(400);
        } else {
          co_return;
        }
      }
    }
  }

  if (early) {
    co_await WriteResponseAsync(stream, *early, limits.IoTimeout);
    if (parser.is_done()) {
      stream.Close();
    } else {
      co_await LingerAndCloseAsync(stream, std::min(limits.IoTimeout, LingerLimit), stopping);
    }
    co_return;
  }

  auto message = parser.release();
  LoopbackRequest request{std::string(message.method_string()), std::string(message.target()),
                          std::move(message.body())};
  LoopbackResponse reply;
  try {
    reply = co_await state->Serve(std::move(request), stopping);
  } catch (...) {
    // Cancelled by the group (a stop that outlasted its grace period): nothing more to say.
    if (state->Tasks.IsCancelled()) co_return;
    reply = Status(500);
  }
  co_await WriteResponseAsync(stream, reply, limits.IoTimeout);
  error_code ignored;
  stream.Socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.Close();
}

}  // namespace

void LoopbackHttpServer::Start(RouteFilter filter, Handler handler) {
  MORVANTEL_INVARIANT(!state_->Started);
  state_->Started = true;
  state_->Filter = std::move(filter);
  state_->Serve = std::move(handler);
  state_->Tasks.Spawn(AcceptLoopAsync(state_));
}

asio::awaitable<void> LoopbackHttpServer::StopAsync(std::chrono::milliseconds limit) {
  if (state_->Stopped) co_return;
  state_->Stopped = true;
  error_code ignored;
  state_->Acceptor.close(ignored);
  state_->Stopping.RequestStop();
  const bool ended = co_await state_->Tasks.JoinAsync(limit);
  if (ended) co_return;
  state_->Tasks.Cancel();
  const bool endedAfterCancel = co_await state_->Tasks.JoinAsync(limit);
  if (!endedAfterCancel)
    state_->Log.Error("Connections of the loopback HTTP server were still open after the stop");
}

}  // namespace morvantel::platform::http
