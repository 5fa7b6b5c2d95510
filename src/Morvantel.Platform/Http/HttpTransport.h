#pragma once
// The daemon's one outbound HTTP engine: HTTP/1.1 over Beast, on a thread of its own. Every HttpClient sends
// through it, so all requests share one connection cache (a connection to the server is kept and reused) and
// one set of TLS rules.
//
// Why a thread of its own: the engine runs an io_context that does nothing else. The loop only hands it an
// exchange and is resumed when the exchange has ended, so neither the loop nor the worker pool is ever held
// by a slow server (a request may wait up to the 100 s time-out), cancellation takes effect at once (the
// connection is closed), and TLS work and the writes of a download stay off the loop.
//
// Rules for every exchange: http and https only; the path and query go out as written; the one request
// time-out (100 s) bounds the whole exchange, connect included; no "Expect: 100-continue"; peer and host name
// are verified against the system's CA store (plus `ExtraCaFile` when given), never switched off; no
// redirects (HttpClient follows them itself); a kept connection that the server closed meanwhile is replaced
// once, before a byte of the answer; nothing is logged.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Http/HttpContent.h"
#include "Morvantel.Platform/Http/HttpHeaders.h"
#include "Morvantel.Platform/Http/HttpRequest.h"
#include "Morvantel.Platform/Http/HttpResponse.h"

namespace morvantel::platform::http {

struct HttpTransportOptions {
  // The one request time-out of the daemon. Only tests change it.
  std::chrono::milliseconds RequestTimeout = std::chrono::seconds(100);
  // A PEM file of CA certificates trusted besides the system store, for tests that make their own CA.
  std::optional<std::filesystem::path> ExtraCaFile;
};

// One exchange exactly as it goes on the wire: headers already merged, no redirect handling.
struct HttpExchange {
  HttpMethod Method = HttpMethod::Get;
  std::string Url;
  HttpHeaders Headers;
  std::optional<HttpContent> Content;
  // When set, the body of a 2xx response goes into a new file here (see HttpClient::DownloadToFileAsync).
  std::optional<std::filesystem::path> BodyFile;
  // The longest body kept in memory (see HttpRequest::MaxResponseBodyBytes).
  std::size_t MaxResponseBodyBytes = DefaultMaxResponseBodyBytes;
  // The longest body written to BodyFile (see HttpRequest::MaxFileBytes).
  std::optional<std::uint64_t> MaxFileBytes{};
};

struct HttpExchangeResult {
  HttpResponse Response;
  // For a 3xx response with a Location: that location made absolute against the request URL; else empty.
  std::string RedirectUrl;
};

class HttpTransport {
 public:
  // Starts the engine thread. TLS is set up when the first https exchange needs it.
  explicit HttpTransport(HttpTransportOptions options = {});
  // Ends every exchange still running (its caller gets OperationCanceledError once its loop runs again) and
  // joins the engine thread. Destroy it after the clients that use it.
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  const HttpTransportOptions& Options() const noexcept;

  // Sends one exchange and returns the whole response, whatever its status. Callable from any executor;
  // resumes on the caller's. Throws HttpTransferError when the exchange fails (BodyTooLarge as soon as a
  // body in memory would pass its limit, the announced length included), IoError when the body file
  // cannot be created or written, and OperationCanceledError when `token` fires or the awaiting coroutine is
  // cancelled first (the transfer ends at once; a body file begun is removed).
  boost::asio::awaitable<HttpExchangeResult> ExchangeAsync(HttpExchange exchange,
                                                           CancellationToken token = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvantel::platform::http
