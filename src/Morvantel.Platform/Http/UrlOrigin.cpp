/*
 * Parses an absolute URL with Boost.URL and reduces it to an origin, but only when the scheme is
 * http or https and the host is not empty. Scheme and host are lower-cased, and the port is read
 * from its digits or, when the URL gives none or an empty one, set to 443 for https and 80 for
 * http. ToString always writes the port, so two URLs with the same origin print the same.
 */
#include "Morvantel.Platform/Http/UrlOrigin.h"

#include <algorithm>
#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace morvantel::platform::http {

namespace {

// Only A to Z are changed; percent escapes and bytes above 0x7f stay as they are.
std::string LowerAscii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

}  // namespace

std::optional<UrlOrigin> UrlOrigin::Of(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::nullopt;
  const auto& view = *parsed;
  UrlOrigin origin;
  origin.Scheme = LowerAscii(view.scheme());
  if (origin.Scheme != "http" && origin.Scheme != "https") return std::nullopt;
  origin.Host = LowerAscii(view.encoded_host());
  if (origin.Host.empty()) return std::nullopt;
  if (view.has_port()) {
    if (view.port().empty()) {
      origin.Port = origin.Scheme == "https" ? 443 : 80;
    } else {
      // port_number() wraps values above 65535, so read the digits here.
      auto text = view.port();
      unsigned value = 0;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      // Rejects text that is not all digits, and the values 0 and anything above 65535: "70000"
      // and "8x" give no origin.
      if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
        return std::nullopt;
      origin.Port = static_cast<std::uint16_t>(value);
    }
  } else {
    origin.Port = origin.Scheme == "https" ? 443 : 80;
  }
  return origin;
}

std::string UrlOrigin::ToString() const {
  return Scheme + "://" + Host + ":" + std::to_string(Port);
}

}  // namespace morvantel::platform::http
