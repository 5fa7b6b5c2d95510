#pragma once
// Culture-independent text rules shared by the daemon's naming, settings and pid-file reading. They behave
// the same whatever the process locale is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvantel::core {

// The white space that integer parsing skips: U+0009 to U+000D and U+0020.
constexpr bool IsAsciiWhiteSpace(char c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// `text` without that white space at either end.
std::string_view TrimAsciiWhiteSpace(std::string_view text) noexcept;

// True when `text` is empty or holds only that white space.
bool IsNullOrWhiteSpace(std::string_view text) noexcept;

// Lower case by invariant rules for the characters whose lower case is ASCII: "A".."Z", and the Kelvin sign
// (U+212A), which becomes "k". Every other byte, UTF-8 sequences included, is kept as it is.
std::string ToLowerInvariant(std::string_view text);

// True when the two texts are equal with "A".."Z" taken for "a".."z"; every other byte compares as itself.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept;

// A 32-bit integer in the lenient style: optional white space around it, one optional leading "+" or "-",
// then ASCII decimal digits only. Nothing when the text has any other form or the value does not fit.
std::optional<std::int32_t> ParseLenientInt32(std::string_view text) noexcept;

}  // namespace morvantel::core
