/*
 * Implements the locale-independent rules by comparing raw bytes against fixed ASCII ranges; only
 * ToLowerInvariant looks at one multi-byte sequence. Integer parsing trims, takes one sign, then
 * accumulates digits with a bound check after each one.
 */
#include "Morvantel.Cli.Core/InvariantText.h"

#include <algorithm>

namespace morvantel::core {

std::string_view TrimAsciiWhiteSpace(std::string_view text) noexcept {
  while (!text.empty() && IsAsciiWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiWhiteSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool IsNullOrWhiteSpace(std::string_view text) noexcept {
  return TrimAsciiWhiteSpace(text).empty();
}

std::string ToLowerInvariant(std::string_view text) {
  static constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
  std::string lower;
  lower.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      lower.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i, kKelvinSign.size()) == kKelvinSign) {
      lower.push_back('k');
      i += kKelvinSign.size() - 1;
    } else {
      lower.push_back(c);
    }
  }
  return lower;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  // Only 'A'..'Z' fold, so bytes of UTF-8 sequences and the Kelvin sign compare as themselves
  // here.
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

std::optional<std::int32_t> ParseLenientInt32(std::string_view text) noexcept {
  text = TrimAsciiWhiteSpace(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone "+" or "-", or blank input, gives nothing.
  if (text.empty()) return std::nullopt;
  // Accumulated as a magnitude in 64 bits so that INT32_MIN, whose magnitude has no positive int32, parses.
  const std::int64_t limit = negative ? std::int64_t{INT32_MAX} + 1 : INT32_MAX;
  std::int64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    // Checking after each digit keeps the magnitude below eleven digits, so 64 bits never
    // overflow; leading zeros are fine, "007" gives 7.
    if (magnitude > limit) return std::nullopt;
  }
  // The negation happens in 64 bits, so INT32_MIN's magnitude is negated before the narrowing
  // cast.
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace morvantel::core
