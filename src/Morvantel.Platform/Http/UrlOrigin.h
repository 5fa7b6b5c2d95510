#pragma once
// The origin of an absolute http or https URL: scheme, host and port. Redirect decisions compare origins, and
// error messages name one instead of the whole URL (whose path or query may carry ids or tokens).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvantel::platform::http {

struct UrlOrigin {
  std::string Scheme;      // "http" or "https", lower case
  std::string Host;        // as HttpUrl normalises it; an IPv6 literal in brackets
  std::uint16_t Port = 0;  // the scheme's default when the URL names none

  // None unless HttpUrl::Parse accepts `url` as an http or https URL.
  static std::optional<UrlOrigin> Of(std::string_view url);

  // "https://host:443"
  std::string ToString() const;

  bool operator==(const UrlOrigin&) const = default;
};

}  // namespace morvantel::platform::http
