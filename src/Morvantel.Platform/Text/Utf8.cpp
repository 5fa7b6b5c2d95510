#include "Morvantel.Platform/Text/Utf8.h"

#include <cstdint>
#include <cstring>

namespace morvantel::platform::text {
namespace {

// Length of the well-formed sequence starting at `pos`, or 0 with `bad` set to the length of the
// maximal ill-formed subpart (at least 1).
std::size_t SequenceLength(std::string_view s, std::size_t pos, std::size_t& bad) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(pos);
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) {
      bad = i;
      return 0;
    }
    const std::uint8_t b = byte(pos + i);
    const std::uint8_t min = i == 1 ? lo : 0x80;
    const std::uint8_t max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      bad = i;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool IsValidUtf8(std::string_view bytes) noexcept {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Eight ASCII bytes at a time: program output is mostly ASCII, and it can be hundreds of megabytes.
    if (pos + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + pos, sizeof word);
      if ((word & 0x8080808080808080u) == 0) {
        pos += 8;
        continue;
      }
    }
    std::size_t bad = 0;
    const std::size_t n = SequenceLength(bytes, pos, bad);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string RepairUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = SequenceLength(bytes, pos, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      pos += bad;
    } else {
      out.append(bytes.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

Utf8CodePoint DecodeUtf8At(std::string_view bytes, std::size_t at) noexcept {
  std::size_t bad = 0;
  const std::size_t n = SequenceLength(bytes, at, bad);
  if (n == 0) return {U'\uFFFD', 1};
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::uint8_t>(bytes[at + i])); };
  constexpr char32_t leadMask[] = {0x7F, 0x1F, 0x0F, 0x07};
  char32_t value = byte(0) & leadMask[n - 1];
  for (std::size_t i = 1; i < n; ++i) value = (value << 6) | (byte(i) & 0x3F);
  return {value, n};
}

std::size_t Utf8PreviousStart(std::string_view bytes, std::size_t end) noexcept {
  std::size_t start = end - 1;
  const std::size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && (static_cast<std::uint8_t>(bytes[start]) & 0xC0) == 0x80) --start;
  if (DecodeUtf8At(bytes, start).Bytes == end - start) return start;
  return end - 1;
}

}  // namespace morvantel::platform::text
