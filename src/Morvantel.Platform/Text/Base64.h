#pragma once
// Base64 of RFC 4648: the standard alphabet ("A-Z a-z 0-9 + /") with "=" padding and no line breaks.

#include <optional>
#include <string>
#include <string_view>

#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::platform::text {

// Text that is not valid Base64. The message says what is wrong and where, never quoting the input.
class Base64Error : public MorvantelError {
 public:
  using MorvantelError::MorvantelError;
};

std::string EncodeBase64(std::string_view bytes);

// The number of characters EncodeBase64 produces for `byteCount` bytes.
constexpr std::size_t EncodedBase64Size(std::size_t byteCount) noexcept {
  return (byteCount + 2) / 3 * 4;
}

// Appends the encoding of `bytes` to `out` (no reallocation beyond one reserve).
void AppendBase64(std::string& out, std::string_view bytes);

// Strict decoding: the length is a multiple of 4; only alphabet characters, with one or two "=" at the very
// end; the unused bits of the last character are zero (so each byte string has exactly one encoding). No
// white space. Throws Base64Error otherwise.
std::string DecodeBase64(std::string_view text);
// As DecodeBase64, returning nothing instead of throwing.
std::optional<std::string> TryDecodeBase64(std::string_view text);

}  // namespace morvantel::platform::text
