#pragma once
// Lengths and cuts of UTF-8 text counted in UTF-16 code units, the measure the server counts text in: a code
// point above U+FFFF counts 2 units, every other 1. A byte that does not start a well-formed sequence counts
// as one unit of its own (as the U+FFFD it decodes to would). A cut never splits a character: one that would
// straddle the limit is left out whole.

#include <cstddef>
#include <string_view>

namespace morvantel::platform::text {

std::size_t Utf16Length(std::string_view text) noexcept;

// The longest prefix / suffix of `text` of at most `units` UTF-16 code units.
std::string_view Utf16Prefix(std::string_view text, std::size_t units) noexcept;
std::string_view Utf16Suffix(std::string_view text, std::size_t units) noexcept;

}  // namespace morvantel::platform::text
