#pragma once
// A client of the daemon's HttpTransport with default headers of its own (the bearer header among them): what
// a caller creates, configures and sends through. Creating one is cheap; all clients share the transport's
// connections and its one request time-out (100 s), and none has a time-out of its own.
//
// A client lives on the loop thread of its owner and is used by that owner alone. The transport must outlive
// it. Changing the default headers affects requests sent afterwards, not those already in flight.

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Http/HttpContent.h"
#include "Morvantel.Platform/Http/HttpHeaders.h"
#include "Morvantel.Platform/Http/HttpRequest.h"
#include "Morvantel.Platform/Http/HttpResponse.h"
#include "Morvantel.Platform/Http/HttpTransferError.h"
#include "Morvantel.Platform/Http/HttpTransport.h"

namespace morvantel::platform::http {

class HttpClient {
 public:
  explicit HttpClient(HttpTransport& transport) : transport_(&transport) {}

  // Sent with every request of this client, before the request's own headers.
  HttpHeaders& DefaultHeaders() noexcept { return defaultHeaders_; }
  const HttpHeaders& DefaultHeaders() const noexcept { return defaultHeaders_; }

  // Sets the default "Authorization: Bearer <token>". Throws std::invalid_argument for a token holding CR, LF
  // or NUL (the message does not quote it).
  void SetBearerToken(std::string_view accessToken);
  void ClearAuthorization() { defaultHeaders_.Remove("Authorization"); }

  // Sends the request and returns the whole response. Every status comes back as a response, never as an
  // error: the caller (and the retry rule) decide what a status means. Throws HttpTransferError (with its
  // kind) when the exchange fails, OperationCanceledError when `token` fires or the awaiting coroutine is
  // cancelled first, std::invalid_argument for a GET with a body.
  boost::asio::awaitable<HttpResponse> SendAsync(HttpRequest request, CancellationToken token = {});
  boost::asio::awaitable<HttpResponse> GetAsync(std::string url, CancellationToken token = {});
  boost::asio::awaitable<HttpResponse> PostAsync(std::string url, HttpContent content,
                                                 CancellationToken token = {});

  // As SendAsync, but the body of a success (2xx) response is streamed into a new file at `target`: created
  // exclusively (an existing file or a symbolic link there is never written through), and removed again when
  // the exchange fails or is cancelled, so the caller never sees a partial file. Any other response keeps its
  // body in memory and creates no file. The caller chooses `target`; the response's
  // ContentDispositionFileName() is only the server's suggestion. Throws IoError when the file cannot be
  // created or written.
  boost::asio::awaitable<HttpResponse> DownloadToFileAsync(HttpRequest request, std::filesystem::path target,
                                                           CancellationToken token = {});

 private:
  boost::asio::awaitable<HttpResponse> SendCoreAsync(HttpRequest request,
                                                     std::optional<std::filesystem::path> target,
                                                     CancellationToken token);

  HttpTransport* transport_;
  HttpHeaders defaultHeaders_;
};

}  // namespace morvantel::platform::http
