/*
 * Trims Unicode white space by decoding one UTF-8 code point at a time with the platform helpers,
 * so a multi-byte space is always removed whole. Truncate first escapes control bytes, then
 * measures and cuts the escaped text in UTF-16 units. StripCodeFences and ReplaceAll work on
 * string views and copy only the final result.
 */
#include "Morvantel.Cli.Core/Eval/EvalText.h"

#include <fmt/format.h>

#include "Morvantel.Platform/Text/Utf8.h"

namespace morvantel::core {

using platform::text::DecodeUtf8At;
using platform::text::Utf8PreviousStart;

bool IsUnicodeWhiteSpace(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view TrimEndUnicodeWhiteSpace(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0) {
    // Steps back to the start of the code point that ends at `end`, so U+3000 (three bytes) is
    // tested and dropped as one character.
    const std::size_t start = Utf8PreviousStart(text, end);
    if (!IsUnicodeWhiteSpace(DecodeUtf8At(text, start).Value)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view TrimUnicodeWhiteSpace(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto c = DecodeUtf8At(text, begin);
    if (!IsUnicodeWhiteSpace(c.Value)) break;
    begin += c.Bytes;
  }
  // The end trim runs only on what the front loop left, so an all-blank text is already empty and
  // its loop does not run.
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
        // Bytes of multi-byte UTF-8 sequences are 0x80 or above as unsigned, so they pass
        // unchanged; only 0x00..0x1F and 0x7F become '?'.
        sanitised += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    }
  }
  // Measured after escaping, so each tab counts two units: a 10-unit result with maxUnits 8
  // becomes 8 units plus "… (2 more chars)".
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
  // Drops the opening fence line with any language tag: "```json\n{}\n```" leaves "{}\n```", then
  // "{}\n", then "{}".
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
  // Reserves room for one longer replacement only; further growth happens inside append.
  out.reserve(text.size() + (to.size() > from.size() ? to.size() - from.size() : 0));
  while (hit != std::string_view::npos) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // Resuming after the whole match means overlaps are not replaced twice: "aaa" with from "aa"
    // and to "b" gives "ba".
    pos = hit + from.size();
    hit = text.find(from, pos);
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace morvantel::core
