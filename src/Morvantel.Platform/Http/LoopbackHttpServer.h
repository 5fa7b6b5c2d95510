#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for requests that local programs send to the daemon: one request per
// connection, read whole (within limits) and handed to the owner's handler, whose response is written and
// the connection closed.
//
// What it promises against a misbehaving local client: the request line and headers, and the body, are
// bounded in size (431 and 413), reading the request and writing the response are each bounded in time
// (the connection is closed; the request head has a shorter deadline of its own), and connections beyond
// the limit are not queued. The route filter sees the request line as soon as it is in: a refused request
// gets 404 before the rest of its head or its body is read. The handler's own wait has no limit, and each
// connection is served by a task of its own, so a slow or silent client holds up no other.
//
// Places. Each connection holds one of MaxConnections places from its accept to its end, in one of three
// stages. When every place is taken, a new connection takes the place of, in this order:
//
//   stage                                          given up how                       evicted
//   answered without the handler (404, 400, 413,   closed (the answer was written,    first, oldest first
//   431), its unread rest still being drained      or is dropped)
//   its request head not complete yet              answered 503 and closed            next, oldest first
//   its request in the handler, or being answered  -                                  never
//
// and when no place can be taken the new connection is answered 503 and closed. So idle connections, and
// requests that any local process can send without the route's secret, cannot hold out a real request.
// A request in the handler keeps its place for as long as its client stays connected. A client that closes
// its connection (or only shuts down its sending side: from this end the two look the same) fires the
// handler's `cancel`; once the handler has returned (at once, for one that heeds `cancel`) its answer is
// dropped and the place and descriptor are given back.
//
// Threading: lives on `loop`; Bind, Start, StopAsync and the handler run there. Beast stays in the .cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
  // Bounds reading the request line and headers, from the accept on.
  std::chrono::milliseconds HeadTimeout{2'000};
  // Bounds reading the whole request (from the accept on), and separately writing the response.
  std::chrono::milliseconds IoTimeout{10'000};
  // Connections served at once; see above for the next ones.
  std::size_t MaxConnections = 128;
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

  // Opens the listener on 127.0.0.1:`port` (0: the system chooses), close-on-exec. Throws
  // LoopbackListenError. Accepts nothing before Start.
  LoopbackHttpServer(boost::asio::any_io_executor loop, std::uint16_t port, LoopbackServerLimits limits,
                     logging::Logger logger);
  // Stops at once without waiting (connections still open are cancelled); prefer StopAsync.
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t Port() const noexcept;

  // Starts accepting. Once.
  void Start(RouteFilter filter, Handler handler);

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
