#include "Morvantel.Cli.Core/Eval/EvalText.h"

#include <fmt/format.h>

namespace morvantel::core {
namespace {

struct Decoded {
  char32_t CodePoint;
  std::size_t Bytes;
};

// Reads one code point at `i`. A byte that does not start a well-formed sequence reads as itself (one byte,
// one UTF-16 unit): text here is normally repaired already, and a stray byte must not swallow its neighbours.
Decoded DecodeAt(std::string_view text, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  if (i + length > text.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, length};
}

// The start of the code point that ends at `end` (exclusive), reading backwards.
std::size_t StartOfLast(std::string_view text, std::size_t end) noexcept {
  std::size_t start = end - 1;
  const std::size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  // Only accept the candidate when it decodes to exactly the bytes up to `end`.
  if (DecodeAt(text, start).Bytes == end - start) return start;
  return end - 1;
}

constexpr std::size_t UnitsOf(char32_t cp) noexcept {
  return cp > 0xFFFF ? 2 : 1;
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
    const Decoded d = DecodeAt(text, i);
    units += UnitsOf(d.CodePoint);
    i += d.Bytes;
  }
  return units;
}

std::string_view Utf16Prefix(std::string_view text, std::size_t units) noexcept {
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = DecodeAt(text, i);
    const std::size_t n = UnitsOf(d.CodePoint);
    if (used + n > units) break;
    used += n;
    i += d.Bytes;
  }
  return text.substr(0, i);
}

bool IsUnicodeWhiteSpace(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view TrimEndUnicodeWhiteSpace(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = StartOfLast(text, end);
    if (!IsUnicodeWhiteSpace(DecodeAt(text, start).CodePoint)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view TrimUnicodeWhiteSpace(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = DecodeAt(text, begin);
    if (!IsUnicodeWhiteSpace(d.CodePoint)) break;
    begin += d.Bytes;
  }
  return TrimEndUnicodeWhiteSpace(text.substr(begin));
}

bool IsBlank(std::string_view text) noexcept {
  return TrimUnicodeWhiteSpace(text).empty();
}

std::string Truncate(std::string_view text, std::size_t maxUnits) {
  std::string sanitised;
  sanitised.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\t':
        sanitised += "\\t";
        break;
      case '\n':
        sanitised += "\\n";
        break;
      case '\r':
        sanitised += "\\r";
        break;
      default:
        sanitised += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    }
  }
  const std::size_t length = Utf16Length(sanitised);
  if (length <= maxUnits) return sanitised;
  std::string cut(Utf16Prefix(sanitised, maxUnits));
  cut += fmt::format("\u2026 ({} more chars)", length - maxUnits);
  return cut;
}

std::string StripCodeFences(std::string_view text) {
  constexpr std::string_view fence = "```";
  if (!text.starts_with(fence)) return std::string(text);
  std::string_view rest = text;
  if (const auto lineFeed = rest.find('\n'); lineFeed != std::string_view::npos)
    rest.remove_prefix(lineFeed + 1);
  if (rest.ends_with(fence)) {
    rest.remove_suffix(fence.size());
    rest = TrimEndUnicodeWhiteSpace(rest);
  }
  return std::string(TrimUnicodeWhiteSpace(rest));
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  std::size_t hit = text.find(from);
  if (hit == std::string_view::npos) return std::string(text);
  out.reserve(text.size() + (to.size() > from.size() ? to.size() - from.size() : 0));
  while (hit != std::string_view::npos) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
    hit = text.find(from, pos);
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace morvantel::core
