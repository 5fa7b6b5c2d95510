/*
 * Makes a random name by drawing 16 bytes, forcing the version 4 and variant bits, and rendering
 * them as hexadecimal.
 */
#include "Morvantel.Cli.Core/GuidText.h"

#include <array>

#include "Morvantel.Platform/Core/RandomBytes.h"

namespace morvantel::core {

std::string NewGuidHex() {
  std::array<unsigned char, 16> bytes{};
  platform::FillRandom(bytes, "Cannot draw random bytes");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return platform::LowerHex(bytes);
}

}  // namespace morvantel::core
