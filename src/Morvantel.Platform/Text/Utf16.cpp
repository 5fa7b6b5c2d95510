#include "Morvantel.Platform/Text/Utf16.h"

#include "Morvantel.Platform/Text/Utf8.h"

namespace morvantel::platform::text {
namespace {

constexpr std::size_t UnitsOf(char32_t codePoint) noexcept {
  return codePoint > 0xFFFF ? 2 : 1;
}

}  // namespace

std::size_t Utf16Length(std::string_view text) noexcept {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    // ASCII runs dominate agent output; skip the decoder for them.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++units;
      ++i;
      continue;
    }
    const Utf8CodePoint c = DecodeUtf8At(text, i);
    units += UnitsOf(c.Value);
    i += c.Bytes;
  }
  return units;
}

std::string_view Utf16Prefix(std::string_view text, std::size_t units) noexcept {
  std::size_t used = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    const Utf8CodePoint c = DecodeUtf8At(text, end);
    if (used + UnitsOf(c.Value) > units) break;
    used += UnitsOf(c.Value);
    end += c.Bytes;
  }
  return text.substr(0, end);
}

std::string_view Utf16Suffix(std::string_view text, std::size_t units) noexcept {
  std::size_t used = 0;
  std::size_t start = text.size();
  while (start > 0) {
    const std::size_t previous = Utf8PreviousStart(text, start);
    const std::size_t n = UnitsOf(DecodeUtf8At(text, previous).Value);
    if (used + n > units) break;
    used += n;
    start = previous;
  }
  return text.substr(start);
}

}  // namespace morvantel::platform::text
