#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for requests that local programs send to the daemon: one request per
// connection, read whole (within limits) and handed to the owner's handler, whose response is written and
// the connection closed.
//
// What it promises against a misbehaving local client: the request line and headers are bounded in size
// (431), and so is each body and all bodies held at once (see Room); reading the request and writing the
// response are each bounded in time (the connection is closed; the request head has a shorter deadline of
// its own, and a body that drips in slowly ends with the whole request's), and connections beyond the limit
// are not queued. The route filter sees the request line as soon as it is in: a refused request gets 404
// before the rest of its head or its body is read. The handler's own wait has no limit, and each
// connection is served by a task of its own, so a slow or silent client holds up no other.
//
// Places. Each connection holds one of MaxConnections places from its accept to its end, at one stage:
//
//   stage     the connection                                  given up how          evicted
//   Head      its request head not complete yet               answered 503, closed  next, oldest first
//   Request   its body being read, in the handler, or its     -                     never
//             answer being written
//   Answered  answered without the handler (404, 400, 431,    closed (the answer    first, oldest first
//             too large), its unread rest being drained       was written, or is
//                                                             dropped)
//
// When every place is taken a new connection takes the place of the oldest Answered one, else of the oldest
// at Head, and when none can be taken it is answered 503 and closed. So idle connections, and requests that
// any local process can send without the route's secret, cannot hold out a real request. The stage moves only forward (Head,
// then Request or Answered; Request, then Answered), by the connection's own task; the one other change is
// a newer connection's taking over a place at Head or Answered, which the task finds after its wait there.
// A request in the handler keeps its place for as long as its client stays connected. A client that closes
// its connection (or only shuts down its sending side: from this end the two look the same) fires the
// handler's `cancel`; once the handler has returned (at once, for one that heeds `cancel`) its answer is
// dropped and the place and descriptor are given back.
//
// Room. A body holds room from its head on (its Content-Length, or what a chunked body has brought so far)
// until the handler returns; all bodies together hold at most MaxHeldBodyBytes. A body past MaxBodyBytes,
// or past the room the others leave, is not read on: the owner's too-large answer is written at once and
// the connection is Answered.
//
// Threading: lives on `loop`; Bind, Start, StopAsync and the handler run there. Beast stays in the .cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::platform::http {

struct LoopbackRequest {
  std::string Method;  // as sent ("POST")
  std::string Target;  // the request target as sent: percent-encoded path and query
  std::string Body;
  // Fires when the client closes its connection while the handler runs; its answer is then not written.
  CancellationToken ClientGone;
};

struct LoopbackResponse {
  int Status = 200;
  std::string ContentType;  // empty: no Content-Type header
  std::string Body;         // Content-Length is always set
};

struct LoopbackServerLimits {
  std::size_t MaxHeaderBytes = 8 * 1024;  // request line and header fields
  std::size_t MaxBodyBytes = 1024 * 1024;
  // The bodies of all requests being read or in the handler, together.
  std::size_t MaxHeldBodyBytes = 16 * 1024 * 1024;
  // Bounds reading the request line and headers, from the accept on.
  std::chrono::milliseconds HeadTimeout{2'000};
  // Bounds reading the whole request (from the accept on), and separately writing the response.
  std::chrono::milliseconds IoTimeout{10'000};
  // Connections served at once; see above for the next ones.
  std::size_t MaxConnections = 128;
};

// A request whose body is not read on because of its size.
struct LoopbackOversize {
  enum class Bound {
    Body,  // past MaxBodyBytes
    Held,  // past the room the bodies of the requests being served leave of MaxHeldBodyBytes
  };
  std::string_view Method;
  std::string_view Target;
  Bound Past = Bound::Body;
  std::optional<std::uint64_t> Bytes;  // its Content-Length; absent for a chunked body
  std::uint64_t Room = 0;              // the most it could have had
};

// The listener could not be opened; NativeCode() is the system's error number (EADDRINUSE, ...).
class LoopbackListenError : public MorvantelError {
 public:
  LoopbackListenError(std::string message, int nativeCode)
      : MorvantelError(std::move(message)), nativeCode_(nativeCode) {}
  int NativeCode() const noexcept { return nativeCode_; }

 private:
  int nativeCode_;
};

class LoopbackHttpServer {
 public:
  // Decides from the method and target alone (as the request line gives them) whether a request is served.
  using RouteFilter = std::function<bool(std::string_view method, std::string_view target)>;
  // Answers one request. `cancel` fires when the server stops, and when the client goes away (then
  // `request.ClientGone` has fired too); what the handler returns after a stop is still written (within the
  // write time-out). An exception answers 500.
  using Handler = std::function<boost::asio::awaitable<LoopbackResponse>(LoopbackRequest request,
                                                                         CancellationToken cancel)>;
  // Answers a request of the route whose body is too large; must not throw.
  using TooLargeAnswer = std::function<LoopbackResponse(const LoopbackOversize& request)>;

  // Opens the listener on 127.0.0.1:`port` (0: the system chooses), close-on-exec. Throws
  // LoopbackListenError. Accepts nothing before Start.
  LoopbackHttpServer(boost::asio::any_io_executor loop, std::uint16_t port, LoopbackServerLimits limits,
                     logging::Logger logger);
  // Stops at once without waiting (connections still open are cancelled); prefer StopAsync.
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t Port() const noexcept;

  // Starts accepting. Once. Without `tooLarge`, a body too large is answered 413 with an empty body.
  void Start(RouteFilter filter, Handler handler, TooLargeAnswer tooLarge = {});

  // Closes the listener, fires the handlers' stop signal and waits up to `limit` for the connections to
  // end; those still open then are cancelled and awaited (each ends at its next wait). Never fails; later
  // calls return at once.
  boost::asio::awaitable<void> StopAsync(std::chrono::milliseconds limit);

  // Connections being served now.
  std::size_t ActiveConnections() const noexcept;

  struct State;  // shared with the connection tasks (LoopbackHttpServer.cpp)

 private:
  std::shared_ptr<State> state_;
};

}  // namespace morvantel::platform::http
