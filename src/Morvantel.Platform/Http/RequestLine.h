#pragma once
// The method and target of an HTTP/1.1 request line, taken from the first bytes a client sent, so that a
// server can judge the route before the rest of the request head comes. Pure; any thread.

#include <optional>
#include <string_view>

namespace morvantel::platform::http {

struct RequestLine {
  std::string_view Method;
  std::string_view Target;  // as sent

  // "METHOD SP target SP HTTP/..." and CRLF at the start of `head`, method and target of visible characters,
  // the views pointing into it; nothing when the line is not complete yet or not of that shape (the full
  // parser then judges the head).
  static std::optional<RequestLine> Of(std::string_view head) noexcept;
};

}  // namespace morvantel::platform::http
