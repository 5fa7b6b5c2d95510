#pragma once
// Bytes from the system's random source (getrandom), for ids, tokens and unique names.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace morvantel::platform {

// Fills `bytes`; throws IoError("<operation>: <errno text>") when the source fails.
void FillRandom(std::span<unsigned char> bytes, std::string_view operation);

// `byteCount` random bytes as lower-case hex digits (twice as many characters).
std::string RandomHex(std::size_t byteCount, std::string_view operation);

// `bytes` as lower-case hex digits.
std::string LowerHex(std::span<const unsigned char> bytes);

}  // namespace morvantel::platform
