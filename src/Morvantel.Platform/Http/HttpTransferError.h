#pragma once
// The error of an exchange that failed before a whole response arrived, with the class that a retry rule
// branches on. A response of any status is not an error: it comes back as an HttpResponse.
//
// The message names the method, the origin (scheme, host, port) and what failed. It never holds a path, a
// query, a header value or a body, so no token can reach a log line through it.

#include <string>
#include <string_view>

#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::platform::http {

enum class HttpErrorKind {
  NameResolution,  // the host (or proxy) name did not resolve
  Connect,         // nothing accepted the connection (refused, unreachable)
  Tls,             // the TLS handshake failed, the certificate included (wrong CA, wrong host name)
  ConnectionLost,  // the connection broke while sending or before the whole answer arrived
  Protocol,        // the server's answer was not valid HTTP
  Timeout,         // the transport's request time-out ended the exchange
  InvalidRequest,  // the request could not be sent as given (malformed URL, scheme other than http or https)
  BodyTooLarge,  // the response body was longer than the request's limit (HttpRequest::MaxResponseBodyBytes)
  Other,         // anything else (out of memory, a local TLS set-up problem, ...)
};

std::string_view ToString(HttpErrorKind kind) noexcept;

class HttpTransferError : public HttpRequestError {
 public:
  HttpTransferError(HttpErrorKind kind, const std::string& message)
      : HttpRequestError(message), kind_(kind) {}

  HttpErrorKind Kind() const noexcept { return kind_; }

  // True for the failures of reaching the server or of the connection before the answer arrived: name
  // resolution, connect, TLS, a lost connection, a broken answer. The time-out, an invalid request and a
  // body over its limit are not.
  bool IsRetryable() const noexcept;

 private:
  HttpErrorKind kind_;
};

}  // namespace morvantel::platform::http
