#include "Morvantel.Platform/Http/LoopbackHttpServer.h"

#include <algorithm>
#include <array>
#include <list>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "Morvantel.Platform/Async/AsTuple.h"
#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Async/TaskGroup.h"
#include "Morvantel.Platform/Core/Invariant.h"
#include "Morvantel.Platform/Http/RequestLine.h"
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

// A connection's stage (the header's table of places).
enum class Stage { Head, Request, Answered, TakenOver };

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
  TooLargeAnswer TooLarge;
  StopSource Stopping;
  TaskGroup Tasks;
  std::size_t Active = 0;       // places taken, MaxConnections at most
  std::uint64_t HeldBytes = 0;  // room the bodies hold, MaxHeldBodyBytes at most
  // The places that a newer connection may take over, each oldest first (see the header's table).
  std::list<ConnectionPlace*> Answered;
  std::list<ConnectionPlace*> AwaitingHead;
  std::uint16_t Port = 0;
  bool Started = false;
  bool Stopped = false;
};

namespace {

// A connection's place among the MaxConnections, taken by the accept loop and given back when its task
// ends, or when a newer connection takes it over. Its stage decides which list of places a newer one may
// take over it is on; only TakeOver, by the accept loop, moves it while its task waits.
class ConnectionPlace {
 public:
  explicit ConnectionPlace(LoopbackHttpServer::State& state) : state_(state) {
    ++state_.Active;
    Enter(state_.AwaitingHead);
  }
  ~ConnectionPlace() {
    Leave();
    if (stage_ != Stage::TakenOver) --state_.Active;
  }
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;

  Stage Now() const noexcept { return stage_; }
  // The socket that TakeOver closes, once the connection's task holds it.
  void Attach(tcp::socket& socket) noexcept { socket_ = &socket; }
  // By the connection's task, forward only: Request or Answered from Head, Answered from Request.
  void MoveTo(Stage next) {
    MORVANTEL_INVARIANT(next > stage_ && next != Stage::TakenOver);
    Leave();
    stage_ = next;
    if (next == Stage::Answered) Enter(state_.Answered);
  }
  // By the accept loop, for a place at Head or Answered: its connection is ended for a newer one.
  void TakeOver() noexcept {
    const Stage was = stage_;
    Leave();
    stage_ = Stage::TakenOver;
    --state_.Active;
    if (socket_ == nullptr) return;
    if (was == Stage::Answered) {
      error_code ignored;
      socket_->close(ignored);
    } else {
      Refuse(*socket_);
    }
  }

 private:
  void Enter(std::list<ConnectionPlace*>& list) {
    at_ = list.insert(list.end(), this);
    list_ = &list;
  }
  void Leave() noexcept {
    if (list_ == nullptr) return;
    list_->erase(at_);
    list_ = nullptr;
  }

  LoopbackHttpServer::State& state_;
  Stage stage_ = Stage::Head;
  std::list<ConnectionPlace*>* list_ = nullptr;  // the list of places that may be taken over it is on
  std::list<ConnectionPlace*>::iterator at_;
  tcp::socket* socket_ = nullptr;
};

// The room one request's body holds (the header's Room), given back at its end.
class BodyRoom {
 public:
  explicit BodyRoom(LoopbackHttpServer::State& state) : state_(state) {}
  ~BodyRoom() { Release(); }
  BodyRoom(const BodyRoom&) = delete;
  BodyRoom& operator=(const BodyRoom&) = delete;

  // The most this body may hold, with what the others hold now.
  std::uint64_t Left() const noexcept { return state_.Limits.MaxHeldBodyBytes - (state_.HeldBytes - held_); }
  // Holds `bytes` in all (never less than before); false, holding nothing more, when that is past Left().
  bool GrowTo(std::uint64_t bytes) noexcept {
    if (bytes <= held_) return true;
    if (bytes > Left()) return false;
    state_.HeldBytes += bytes - held_;
    held_ = bytes;
    return true;
  }
  void Release() noexcept {
    state_.HeldBytes -= held_;
    held_ = 0;
  }

 private:
  LoopbackHttpServer::State& state_;
  std::uint64_t held_ = 0;
};

std::string_view Text(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Reads until the request line is in, or the head's size limit is reached, so that the route is judged
// before the rest of the head comes. What follows the line stays in `buffer` for the parser.
asio::awaitable<error_code> ReadRequestLineAsync(AnyStream& stream, beast::flat_buffer& buffer,
                                                 std::size_t limit) {
  constexpr std::size_t ReadSize = 1024;
  // Only the bytes not searched yet, and the one before them, so a line dripped byte by byte costs no more
  // than one sent whole.
  std::size_t searched = 0;
  for (;;) {
    const std::string_view read = Text(buffer);
    if (read.find("\r\n", searched) != std::string_view::npos || read.size() >= limit) co_return error_code{};
    searched = read.empty() ? 0 : read.size() - 1;
    auto [ec, bytes] =
        co_await stream.async_read_some(buffer.prepare(std::min(limit - read.size(), ReadSize)), AsTuple);
    if (ec) co_return ec;
    buffer.commit(bytes);
  }
}

// Reads and drops what the client sends after its request, until the client closes its connection, and
// then fires `clientGone`. Ends without firing it when its read is cancelled (the answer is ready).
asio::awaitable<void> WatchClientAsync(tcp::socket& socket, StopSource clientGone) {
  std::array<char, 512> sink{};
  for (;;) {
    auto [ec, bytes] = co_await socket.async_read_some(asio::buffer(sink), AsTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      clientGone.RequestStop();
      co_return;
    }
  }
}

// Reads and throws away what the client still sends, until it closes or the limit passes, then closes.
asio::awaitable<void> LingerAndCloseAsync(AnyStream& stream, std::chrono::milliseconds limit,
                                          CancellationToken stopping) {
  error_code ignored;
  stream.Socket().shutdown(tcp::socket::shutdown_send, ignored);
  Watchdog watchdog(stream.get_executor(), limit, stopping);
  watchdog.SetAbort([&stream] { stream.Close(); });
  std::array<char, 4096> sink{};
  for (;;) {
    auto [ec, bytes] = co_await stream.async_read_some(asio::buffer(sink), AsTuple);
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
  (void)co_await bhttp::async_write(stream, response, AsTuple);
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
      if (!state->Answered.empty()) {
        state->Answered.front()->TakeOver();
      } else if (!state->AwaitingHead.empty()) {
        state->AwaitingHead.front()->TakeOver();
      } else {
        Refuse(socket);  // every place serves a real request
        continue;
      }
    }
    // Taken here, not when the task first runs: a burst of connections must not all pass the check.
    auto place = std::make_unique<ConnectionPlace>(*state);
    state->Tasks.Spawn(ServeConnectionAsync(state, std::move(socket), std::move(place)));
  }
}

// The handler's answer; nothing when the group cancelled the task (a stop that outlasted its grace period).
asio::awaitable<std::optional<LoopbackResponse>> AnswerAsync(std::shared_ptr<LoopbackHttpServer::State> state,
                                                             LoopbackRequest request,
                                                             CancellationToken cancel) {
  try {
    co_return co_await state->Serve(std::move(request), std::move(cancel));
  } catch (...) {
    if (state->Tasks.IsCancelled()) co_return std::nullopt;
  }
  co_return Status(500);
}

// How reading a request ended: whole, for the handler; answered without the handler; or closed unanswered
// (the client went away, a deadline passed, the server stops or a newer connection took the place).
struct ForTheHandler {};
struct Unanswered {};
using Reading = std::variant<ForTheHandler, LoopbackResponse, Unanswered>;

asio::awaitable<Reading> ReadRequestAsync(LoopbackHttpServer::State& state, AnyStream& stream,
                                          beast::flat_buffer& buffer,
                                          bhttp::request_parser<bhttp::string_body>& parser,
                                          ConnectionPlace& place, BodyRoom& room) {
  const auto stopping = state.Stopping.Token();
  const auto& limits = state.Limits;
  Watchdog watchdog(state.Loop, limits.IoTimeout, stopping);
  watchdog.SetAbort([&stream] { stream.Close(); });
  parser.header_limit(static_cast<std::uint32_t>(limits.MaxHeaderBytes));
  parser.body_limit(boost::none);  // the size is judged once the head is in
  error_code ec;
  {
    Watchdog headWatchdog(state.Loop, limits.HeadTimeout, stopping);
    headWatchdog.SetAbort([&stream] { stream.Close(); });
    ec = co_await ReadRequestLineAsync(stream, buffer, limits.MaxHeaderBytes);
    if (place.Now() == Stage::TakenOver) co_return Unanswered{};
    if (!ec) {
      const auto line = RequestLine::Of(Text(buffer));
      if (line && !state.Filter(line->Method, line->Target)) co_return Status(404);
      std::tie(ec, std::ignore) = co_await bhttp::async_read_header(stream, buffer, parser, AsTuple);
    }
    if (place.Now() == Stage::TakenOver || headWatchdog.TimedOut()) co_return Unanswered{};
  }
  if (ec) {
    if (watchdog.TimedOut() || watchdog.Canceled()) co_return Unanswered{};
    if (ec == bhttp::error::header_limit) co_return Status(431);
    if (IsParseError(ec)) co_return Status(400);
    co_return Unanswered{};
  }
  const auto& head = parser.get();
  if (!state.Filter(head.method_string(), head.target())) co_return Status(404);

  place.MoveTo(Stage::Request);
  const auto tooLarge = [&](LoopbackOversize::Bound past, std::optional<std::uint64_t> bytes,
                            std::uint64_t room) {
    if (!state.TooLarge) return Status(413);
    return state.TooLarge(LoopbackOversize{head.method_string(), head.target(), past, bytes, room});
  };
  if (const auto length = parser.content_length()) {
    if (*length > limits.MaxBodyBytes)
      co_return tooLarge(LoopbackOversize::Bound::Body, *length, limits.MaxBodyBytes);
    if (!room.GrowTo(*length)) co_return tooLarge(LoopbackOversize::Bound::Held, *length, room.Left());
  }
  parser.body_limit(limits.MaxBodyBytes);  // a chunked body's
  if (beast::iequals(head[bhttp::field::expect], "100-continue")) {
    std::tie(ec, std::ignore) =
        co_await asio::async_write(stream, asio::buffer(ContinueText.data(), ContinueText.size()), AsTuple);
    if (ec) co_return Unanswered{};
  }
  while (!parser.is_done()) {
    std::tie(ec, std::ignore) = co_await bhttp::async_read_some(stream, buffer, parser, AsTuple);
    if (ec) {
      if (watchdog.TimedOut() || watchdog.Canceled()) co_return Unanswered{};
      if (ec == bhttp::error::body_limit)
        co_return tooLarge(LoopbackOversize::Bound::Body, std::nullopt, limits.MaxBodyBytes);
      if (IsParseError(ec)) co_return Status(400);
      co_return Unanswered{};
    }
    if (!room.GrowTo(parser.get().body().size()))
      co_return tooLarge(LoopbackOversize::Bound::Held, std::nullopt, room.Left());
  }
  co_return ForTheHandler{};
}

asio::awaitable<void> ServeConnectionAsync(std::shared_ptr<LoopbackHttpServer::State> state,
                                           tcp::socket socket, std::unique_ptr<ConnectionPlace> place) {
  if (place->Now() == Stage::TakenOver) {
    Refuse(socket);  // before the task first ran
    co_return;
  }
  const auto stopping = state->Stopping.Token();
  const auto& limits = state->Limits;
  AnyStream stream = AnyStream::Plain(std::move(socket));
  place->Attach(stream.Socket());
  beast::flat_buffer buffer;
  bhttp::request_parser<bhttp::string_body> parser;
  BodyRoom room(*state);
  Reading read = co_await ReadRequestAsync(*state, stream, buffer, parser, *place, room);
  if (std::holds_alternative<Unanswered>(read)) co_return;

  if (const auto* early = std::get_if<LoopbackResponse>(&read)) {
    room.Release();  // what came of the body is dropped unread
    place->MoveTo(Stage::Answered);
    co_await WriteResponseAsync(stream, *early, limits.IoTimeout);
    if (place->Now() == Stage::TakenOver) co_return;
    if (parser.is_done()) {
      stream.Close();
    } else {
      co_await LingerAndCloseAsync(stream, std::min(limits.IoTimeout, LingerLimit), stopping);
    }
    co_return;
  }

  auto message = parser.release();
  StopSource clientGone;
  LinkedStopSource cancel(stopping, clientGone.Token());
  LoopbackRequest request{std::string(message.method_string()), std::string(message.target()),
                          std::move(message.body()), clientGone.Token()};
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (AnswerAsync(state, std::move(request), cancel.Token()) ||
                           WatchClientAsync(stream.Socket(), clientGone));
  room.Release();  // the handler has ended, and the body with it
  // The client went away first (its handler was told and has ended), or the group cancelled the task.
  if (outcome.index() != 0 || !std::get<0>(outcome)) co_return;
  co_await WriteResponseAsync(stream, *std::get<0>(outcome), limits.IoTimeout);
  error_code ignored;
  stream.Socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.Close();
}

}  // namespace

void LoopbackHttpServer::Start(RouteFilter filter, Handler handler, TooLargeAnswer tooLarge) {
  MORVANTEL_INVARIANT(!state_->Started);
  state_->Started = true;
  state_->Filter = std::move(filter);
  state_->Serve = std::move(handler);
  state_->TooLarge = std::move(tooLarge);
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
