#pragma once
// An absolute http or https URL (and, for the hub, ws or wss) split into what a request needs: the one
// parser that decides a URL's scheme, host, port and origin. Which server a token or a request body may go
// to is decided on its origin, so the transports and the origin checks must never read one URL two ways.
//
// What it accepts (RFC 3986 through Boost.URL, nothing repaired):
// - the scheme in any letter case; ws and wss stand for http and https where they are allowed;
// - a host that is a registered name of letters, digits and "-._~" (lower-cased; a percent-encoded or
//   otherwise unusual name is refused, so no two spellings reach one host), an IPv4 address, or an IPv6
//   literal (kept in its canonical text, so "[0:0::1]" and "[::1]" are one host); a trailing dot is part of
//   the name ("h." is not the origin of "h", as browsers see it);
// - a port of 1 to 65535 (leading zeros allowed), or none, or an empty one: both mean the scheme's default;
// - user information, which is never sent and has no part in the origin.
// The path and query go on the wire as written ("." and ".." segments and characters RFC 3986 would have
// encoded stay; only blanks and control characters refuse the URL), the fragment never does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Morvantel.Platform/Http/UrlOrigin.h"

namespace morvantel::platform::http {

struct HttpUrl {
  enum class Schemes { Http, HttpAndWebSocket };

  std::string Scheme;   // as the URL names it, lower case: "http", "https", "ws" or "wss"
  bool Secure = false;  // https or wss
  std::string Host;     // for name resolution and the TLS name check: lower case, IPv6 without brackets
  std::uint16_t Port = 0;
  std::string Target;  // the path ("/" when empty) and "?query", as written

  // Nothing unless `url` is an absolute URL of the allowed schemes with a host as above.
  static std::optional<HttpUrl> Parse(std::string_view url, Schemes schemes = Schemes::Http);

  // The host as a URL writes it: an IPv6 address in brackets.
  std::string UrlHost() const;
  // The Host header: UrlHost, with ":port" unless it is the scheme's default.
  std::string HostHeader() const;
  // http or https (ws counts as http, wss as https), host and port.
  UrlOrigin Origin() const;
};

}  // namespace morvantel::platform::http
