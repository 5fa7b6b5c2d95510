#include "Morvantel.Platform/Http/RequestLine.h"

namespace morvantel::platform::http {

namespace {

// Method and target are visible characters only (a token, and what the target's grammar allows): a control
// character, a bare line feed among them, leaves the line to the full parser.
bool Visible(std::string_view part) noexcept {
  for (const char c : part) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return !part.empty();
}

}  // namespace

std::optional<RequestLine> RequestLine::Of(std::string_view head) noexcept {
  const auto end = head.find("\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const auto line = head.substr(0, end);
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos || !line.substr(second + 1).starts_with("HTTP/")) return std::nullopt;
  RequestLine read{line.substr(0, first), line.substr(first + 1, second - first - 1)};
  if (!Visible(read.Method) || !Visible(read.Target)) return std::nullopt;
  return read;
}

}  // namespace morvantel::platform::http
