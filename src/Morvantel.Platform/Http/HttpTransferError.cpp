/*
 * Gives each HttpErrorKind its enumerator name as text and sorts the kinds into retryable or not;
 * both switches name every enumerator, and each falls back to Other or false for any value outside
 * them.
 */
#include "Morvantel.Platform/Http/HttpTransferError.h"

namespace morvantel::platform::http {

std::string_view ToString(HttpErrorKind kind) noexcept {
  switch (kind) {
    case HttpErrorKind::NameResolution:
      return "NameResolution";
    case HttpErrorKind::Connect:
      return "Connect";
    case HttpErrorKind::Tls:
      return "Tls";
    case HttpErrorKind::ConnectionLost:
      return "ConnectionLost";
    case HttpErrorKind::Protocol:
      return "Protocol";
    case HttpErrorKind::Timeout:
      return "Timeout";
    case HttpErrorKind::InvalidRequest:
      return "InvalidRequest";
    case HttpErrorKind::BodyTooLarge:
      return "BodyTooLarge";
    case HttpErrorKind::Other:
      return "Other";
  }
  // Reached only by a value cast from outside the enumerators, which is then named Other.
  return "Other";
}

bool HttpTransferError::IsRetryable() const noexcept {
  switch (kind_) {
    case HttpErrorKind::NameResolution:
    case HttpErrorKind::Connect:
    case HttpErrorKind::Tls:
    case HttpErrorKind::ConnectionLost:
    case HttpErrorKind::Protocol:
      // Failures of reaching the server or of the connection before the answer was whole.
      return true;
    case HttpErrorKind::Timeout:
    case HttpErrorKind::InvalidRequest:
    case HttpErrorKind::BodyTooLarge:
    case HttpErrorKind::Other:
      return false;
  }
  // An out-of-range value is never retryable.
  return false;
}

}  // namespace morvantel::platform::http
