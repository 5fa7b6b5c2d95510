#pragma once
// UTF-8 checks for text that came from bytes (file names, terminal output, child output).

#include <cstddef>
#include <string>
#include <string_view>

namespace morvantel::platform::text {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view bytes) noexcept;

// The text with every ill-formed sequence replaced by U+FFFD, one per maximal ill-formed subpart
// (the Unicode "substitution of maximal subparts" practice). Valid input comes back unchanged.
std::string RepairUtf8(std::string_view bytes);

// The code point that starts at `at` (below `bytes.size()`) and how many bytes it takes. A byte that does
// not start a well-formed sequence decodes as U+FFFD and takes that one byte, so it never swallows the bytes
// after it.
struct Utf8CodePoint {
  char32_t Value;
  std::size_t Bytes;
};
Utf8CodePoint DecodeUtf8At(std::string_view bytes, std::size_t at) noexcept;

// Where the code point that ends at `end` (exclusive, above 0) starts: the start of a well-formed sequence
// that ends there, or else `end - 1`, the stray byte alone.
std::size_t Utf8PreviousStart(std::string_view bytes, std::size_t end) noexcept;

}  // namespace morvantel::platform::text
