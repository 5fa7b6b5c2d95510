#pragma once
// One request as a caller describes it: method, absolute URL, its own headers, an optional buffered body and
// whether redirects are followed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Morvantel.Platform/Http/HttpContent.h"
#include "Morvantel.Platform/Http/HttpHeaders.h"

namespace morvantel::platform::http {

enum class HttpMethod { Get, Post };

constexpr std::string_view MethodName(HttpMethod method) noexcept {
  return method == HttpMethod::Get ? "GET" : "POST";
}

enum class RedirectPolicy {
  // A 3xx response is returned as it is.
  DoNotFollow,
  // Up to 20 redirects are followed, never from https to http. When the origin changes, the Authorization
  // header is not sent on, and a request whose body would travel on (307, 308) stops there: the 3xx is
  // returned. 301, 302 and 303 turn a POST into a GET without a body.
  FollowSafely,
};

// The largest response body a request keeps in memory unless it sets its own limit: far above any answer
// of the server's API, far below what would hurt the daemon.
inline constexpr std::size_t DefaultMaxResponseBodyBytes = 16 * 1024 * 1024;

struct HttpRequest {
  HttpMethod Method = HttpMethod::Get;
  // An absolute http or https URL, sent as it is: nothing here escapes it, and dot segments stay.
  std::string Url;
  // Sent after the client's default headers; a name given here replaces the default of that name.
  HttpHeaders Headers;
  // Only a POST carries a body; a POST without one sends "Content-Length: 0".
  std::optional<HttpContent> Content;
  RedirectPolicy Redirects = RedirectPolicy::DoNotFollow;
  // A body in memory longer than this ends the exchange with HttpErrorKind::BodyTooLarge. A download's
  // body that goes to a file is not held by it.
  std::size_t MaxResponseBodyBytes = DefaultMaxResponseBodyBytes;
  // A download's body to a file longer than this (its announced length included) ends the exchange with
  // HttpErrorKind::BodyTooLarge as soon as it would pass it; the file begun is removed. None: no limit.
  std::optional<std::uint64_t> MaxFileBytes{};

  static HttpRequest Get(std::string url) { return {HttpMethod::Get, std::move(url), {}, std::nullopt, {}}; }
  static HttpRequest Post(std::string url, HttpContent content) {
    return {HttpMethod::Post, std::move(url), {}, std::move(content), {}};
  }
};

}  // namespace morvantel::platform::http
