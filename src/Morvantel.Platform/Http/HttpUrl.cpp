#include "Morvantel.Platform/Http/HttpUrl.h"

#include <algorithm>
#include <charconv>

#include <boost/url/host_type.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>

namespace morvantel::platform::http {

namespace {

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::optional<std::string> HostOf(const boost::urls::url_view& view) {
  using boost::urls::host_type;
  switch (view.host_type()) {
    case host_type::ipv4:
      return view.host_ipv4_address().to_string();
    case host_type::ipv6:
      return view.host_ipv6_address().to_string();
    case host_type::name: {
      const std::string_view written = view.encoded_host();
      if (written.empty()) return std::nullopt;
      std::string name;
      name.reserve(written.size());
      for (const char c : written) {
        if (!IsNameCharacter(c)) return std::nullopt;
        name += LowerAscii(c);
      }
      return name;
    }
    default:  // none, or an IPvFuture literal no resolver knows
      return std::nullopt;
  }
}

std::uint16_t DefaultPort(bool secure) {
  return secure ? 443 : 80;
}

}  // namespace

std::optional<HttpUrl> HttpUrl::Parse(std::string_view url, Schemes schemes) {
  // The authority ends at the first "/", "?" or "#" (RFC 3986). Boost.URL judges the scheme and authority
  // strictly; the path and query go out as written, characters a strict parser refuses included ("|{}" in
  // an id the server chose), as long as nothing in them could end the request line.
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon, 3) != "://") return std::nullopt;
  const auto authorityEnd = std::min(url.find_first_of("/?#", colon + 3), url.size());
  std::string_view rest = url.substr(authorityEnd);
  rest = rest.substr(0, rest.find('#'));
  for (const char c : rest)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;

  const auto parsed = boost::urls::parse_uri(url.substr(0, authorityEnd));
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& view = *parsed;
  // Boost.URL 1.81 lets a path that does not begin with "/" follow the authority: "http://a@b@h" reads as
  // host "b" and path "@h", and "http://h:8o" as port "8" and path "o", where other readers see another host
  // or no URL at all.
  if (!view.has_authority() || !view.encoded_path().empty()) return std::nullopt;

  using boost::urls::scheme;
  const scheme id = view.scheme_id();
  const bool webSocket = id == scheme::ws || id == scheme::wss;
  if (id != scheme::http && id != scheme::https && !(webSocket && schemes == Schemes::HttpAndWebSocket))
    return std::nullopt;
  HttpUrl result;
  result.Scheme = std::string(boost::urls::to_string(id));
  result.Secure = id == scheme::https || id == scheme::wss;

  auto host = HostOf(view);
  if (!host) return std::nullopt;
  result.Host = std::move(*host);

  result.Port = DefaultPort(result.Secure);
  if (view.has_port() && !view.port().empty()) {
    // port_number() wraps values above 65535, so the digits are read here.
    const std::string_view text = view.port();
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
      return std::nullopt;
    result.Port = static_cast<std::uint16_t>(value);
  }

  result.Target = rest.empty() ? "/" : rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  return result;
}

std::string HttpUrl::UrlHost() const {
  return Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
}

std::string HttpUrl::HostHeader() const {
  return Port == DefaultPort(Secure) ? UrlHost() : UrlHost() + ":" + std::to_string(Port);
}

UrlOrigin HttpUrl::Origin() const {
  return UrlOrigin{Secure ? "https" : "http", UrlHost(), Port};
}

}  // namespace morvantel::platform::http
