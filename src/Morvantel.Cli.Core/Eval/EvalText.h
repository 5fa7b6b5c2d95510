#pragma once
// Text rules of the evaluation: lengths and cuts counted in UTF-16 code units (the server's measure of
// text, from Platform/Text/Utf16.h) over our UTF-8 strings, trimming of every Unicode white-space character,
// the shortening of texts shown in reasons and logs, and the removal of a Markdown code fence around a
// judge's answer.
//
// Input is expected to be valid UTF-8 (captured child output is repaired on capture); a stray byte that is
// not decodes as U+FFFD, counts as one unit and is never joined to its neighbours.

#include <cstddef>
#include <string>
#include <string_view>

#include "Morvantel.Platform/Text/Utf16.h"

namespace morvantel::core {

using platform::text::Utf16Length;
using platform::text::Utf16Prefix;

// True for the characters of the Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsUnicodeWhiteSpace(char32_t c) noexcept;

// `text` without Unicode white space at either end / at its end.
std::string_view TrimUnicodeWhiteSpace(std::string_view text) noexcept;
std::string_view TrimEndUnicodeWhiteSpace(std::string_view text) noexcept;

// True when `text` is empty or holds only Unicode white space.
bool IsBlank(std::string_view text) noexcept;

// For reasons and logs: tab, line feed and carriage return become "\t", "\n", "\r"; every other control
// character below U+0020 and U+007F becomes "?". When the result is longer than `maxUnits` UTF-16 units,
// its first `maxUnits` units (cut at a code-point boundary) followed by "… (<cut> more chars)", where
// <cut> is the sanitised length minus `maxUnits`.
std::string Truncate(std::string_view text, std::size_t maxUnits);

// A text that begins with three backticks loses everything up to and including the first line feed;
// then, when it ends with three backticks, those and the white space before them; then it is trimmed.
// A text that does not begin with three backticks comes back unchanged (not trimmed).
std::string StripCodeFences(std::string_view text);

// Every occurrence of `from` replaced by `to`, left to right in one pass: the search resumes after the
// inserted text, so the cost is linear in the sizes and an inserted `to` is never searched again. An
// empty `from` leaves the text unchanged.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

}  // namespace morvantel::core
