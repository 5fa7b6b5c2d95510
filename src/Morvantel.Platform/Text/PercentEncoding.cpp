/*
 * Percent-encodes bytes: each byte in the unreserved set is copied as it is, and every other byte
 * becomes '%' followed by two upper-case hex digits.
 */
#include "Morvantel.Platform/Text/PercentEncoding.h"

namespace morvantel::platform::text {

namespace {

constexpr bool IsUnreserved(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

void AppendPercentEncoded(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else {
      out += '%';
      // Example: '/' (0x2F) becomes "%2F", and a space (0x20) becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

std::string PercentEncode(std::string_view bytes) {
  std::string out;
  // Only a lower bound, since any escaped byte takes three characters.
  out.reserve(bytes.size());
  AppendPercentEncoded(out, bytes);
  return out;
}

}  // namespace morvantel::platform::text
