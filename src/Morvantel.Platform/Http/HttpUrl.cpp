#include "Morvantel.Platform/Http/HttpUrl.h"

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
  // A URI with a fragment, which a redirect's Location may carry; the fragment is never sent.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& view = *parsed;

  HttpUrl result;
  using boost::urls::scheme;
  switch (view.scheme_id()) {
    case scheme::http:
      result.Scheme = "http";
      break;
    case scheme::https:
      result.Scheme = "https";
      result.Secure = true;
      break;
    case scheme::ws:
      result.Scheme = "ws";
      break;
    case scheme::wss:
      result.Scheme = "wss";
      result.Secure = true;
      break;
    default:
      return std::nullopt;
  }
  if (schemes == Schemes::Http && (result.Scheme == "ws" || result.Scheme == "wss")) return std::nullopt;
  if (!view.has_authority()) return std::nullopt;
  // Boost.URL 1.81 lets a path that does not begin with "/" follow the authority: "http://a@b@h/" reads as
  // host "b" and path "@h/", and "http://h:8o/" as port "8" and path "o/", where other readers see another
  // host or no URL at all.
  if (const auto path = view.encoded_path(); !path.empty() && path.front() != '/') return std::nullopt;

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

  result.Target = std::string(view.encoded_path());
  if (result.Target.empty()) result.Target = "/";
  if (view.has_query()) result.Target += "?" + std::string(view.encoded_query());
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
