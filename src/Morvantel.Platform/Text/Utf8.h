#pragma once
// UTF-8 checks for text that came from bytes (file names, terminal output, child output).

#include <string>
#include <string_view>

namespace morvantel::platform::text {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view bytes) noexcept;

// The text with every ill-formed sequence replaced by U+FFFD, one per maximal ill-formed subpart
// (the Unicode "substitution of maximal subparts" practice). Valid input comes back unchanged.
std::string RepairUtf8(std::string_view bytes);

}  // namespace morvantel::platform::text
