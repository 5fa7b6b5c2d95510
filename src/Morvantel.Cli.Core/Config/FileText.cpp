/*
 * Converts a file's raw bytes to UTF-8 text. A leading byte-order mark selects UTF-8, UTF-16 or
 * UTF-32 in either byte order. UTF-16 and UTF-32 units are re-encoded through AppendUtf8, and
 * UTF-8 goes through RepairUtf8.
 */
#include "Morvantel.Cli.Core/Config/FileText.h"

#include <cstdint>

#include "Morvantel.Platform/Text/Utf8.h"

namespace morvantel::core {
namespace {

constexpr char32_t Replacement = 0xFFFD;

// Picks one to four bytes by code point range. For example, U+00E9 gives 0xC3 (0xC0 | 3) then 0xA9
// (0x80 | 0x29). Callers pass only values up to 0x10FFFF, with surrogates already replaced.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Builds a number from `width` bytes at `at`, most significant first; little-endian input is
// walked from its last byte back. For example, 0x41 0x00 little-endian gives 0x0041. Callers check
// that `at + width` fits before calling.
std::uint32_t Unit(std::string_view bytes, std::size_t at, std::size_t width, bool bigEndian) {
  std::uint32_t value = 0;
  for (std::size_t k = 0; k < width; ++k) {
    const auto b = static_cast<std::uint8_t>(bytes[at + (bigEndian ? k : width - 1 - k)]);
    value = (value << 8) | b;
  }
  return value;
}

std::string DecodeUtf16(std::string_view bytes, bool bigEndian) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i + 2 <= bytes.size()) {
    const std::uint32_t unit = Unit(bytes, i, 2, bigEndian);
    i += 2;
    // A high surrogate followed by a low one forms one code point. For example, 0xD83D then 0xDE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. When the next unit is not a low surrogate,
    // `i` stays put, so that unit is decoded on its own in the next round.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 2 <= bytes.size()) {
      const std::uint32_t low = Unit(bytes, i, 2, bigEndian);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 2;
        AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        continue;
      }
    }
    // An unpaired high surrogate, or any low surrogate met here, becomes U+FFFD.
    AppendUtf8(out, unit >= 0xD800 && unit <= 0xDFFF ? Replacement : static_cast<char32_t>(unit));
  }
  // An odd trailing byte becomes one U+FFFD.
  if (i < bytes.size()) AppendUtf8(out, Replacement);
  return out;
}

std::string DecodeUtf32(std::string_view bytes, bool bigEndian) {
  std::string out;
  out.reserve(bytes.size() / 2);
  std::size_t i = 0;
  for (; i + 4 <= bytes.size(); i += 4) {
    const std::uint32_t c = Unit(bytes, i, 4, bigEndian);
    // Values above 0x10FFFF and surrogate values are not scalar values, so they become U+FFFD.
    AppendUtf8(out, c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) ? Replacement : static_cast<char32_t>(c));
  }
  // One to three leftover bytes give a single U+FFFD.
  if (i < bytes.size()) AppendUtf8(out, Replacement);
  return out;
}

bool StartsWith(std::string_view bytes, std::string_view mark) {
  return bytes.substr(0, mark.size()) == mark;
}

}  // namespace

std::string DecodeFileText(std::string_view bytes) {
  using namespace std::string_view_literals;
  // UTF-32 LE must be tested before UTF-16 LE, whose mark it starts with.
  if (StartsWith(bytes, "\xEF\xBB\xBF"sv)) return platform::text::RepairUtf8(bytes.substr(3));
  if (StartsWith(bytes, "\xFF\xFE\x00\x00"sv)) return DecodeUtf32(bytes.substr(4), false);
  // This is the UTF-32 big-endian mark; it cannot be confused with the UTF-16 marks because it
  // starts with two zero bytes.
  if (StartsWith(bytes, "\x00\x00\xFE\xFF"sv)) return DecodeUtf32(bytes.substr(4), true);
  if (StartsWith(bytes, "\xFF\xFE"sv)) return DecodeUtf16(bytes.substr(2), false);
  if (StartsWith(bytes, "\xFE\xFF"sv)) return DecodeUtf16(bytes.substr(2), true);
  // With no mark, the bytes are taken as UTF-8 as they stand.
  return platform::text::RepairUtf8(bytes);
}

}  // namespace morvantel::core
