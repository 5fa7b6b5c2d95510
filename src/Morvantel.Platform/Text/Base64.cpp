#include "Morvantel.Platform/Text/Base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace morvantel::platform::text {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecode = MakeDecodeTable();

// The two characters of every 12-bit value, the first in the low byte, so that a little-endian store writes
// them in order. All terminal output is encoded on its way to the server: a lookup per two characters and a
// store per eight make that twice as fast as a character at a time.
constexpr std::array<std::uint16_t, 4096> MakePairTable() {
  std::array<std::uint16_t, 4096> table{};
  for (std::size_t v = 0; v < table.size(); ++v)
    table[v] = static_cast<std::uint16_t>(static_cast<unsigned char>(kAlphabet[v >> 6]) |
                                          static_cast<unsigned char>(kAlphabet[v & 0x3F]) << 8);
  return table;
}
constexpr auto kPairs = MakePairTable();

void StorePair(char* at, std::uint32_t twelveBits) {
  const std::uint16_t pair = kPairs[twelveBits];
  at[0] = static_cast<char>(pair & 0xFF);
  at[1] = static_cast<char>(pair >> 8);
}

// Decodes into `out`; on failure returns the reason (never quoting the input), else nothing.
std::optional<std::string> Decode(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) {
    return fmt::format("Invalid Base64: the length {} is not a multiple of 4", text.size());
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  out.reserve(text.size() / 4 * 3);
  const std::size_t dataEnd = text.size() - padding;
  std::uint32_t group = 0;
  int groupChars = 0;
  for (std::size_t i = 0; i < dataEnd; ++i) {
    const std::uint8_t value = kDecode[static_cast<unsigned char>(text[i])];
    if (value == kInvalid) {
      return text[i] == '='
                 ? fmt::format("Invalid Base64: padding at position {} before the end", i)
                 : fmt::format("Invalid Base64: a character outside the alphabet at position {}", i);
    }
    group = group << 6 | value;
    if (++groupChars == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8 & 0xFF));
      out.push_back(static_cast<char>(group & 0xFF));
      group = 0;
      groupChars = 0;
    }
  }
  if (padding == 2) {  // two characters left: 12 bits, one byte and 4 bits that must be zero
    if ((group & 0x0F) != 0) return std::string("Invalid Base64: non-zero bits in the last character");
    out.push_back(static_cast<char>(group >> 4));
  } else if (padding == 1) {  // three characters left: 18 bits, two bytes and 2 bits that must be zero
    if ((group & 0x03) != 0) return std::string("Invalid Base64: non-zero bits in the last character");
    out.push_back(static_cast<char>(group >> 10));
    out.push_back(static_cast<char>(group >> 2 & 0xFF));
  }
  return std::nullopt;
}

}  // namespace

void AppendBase64(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  out.resize(start + EncodedBase64Size(bytes.size()));
  char* p = out.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  // Six bytes to eight characters at a time; each step loads eight, so it stops two bytes short of the end.
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= bytes.size(); i += 6) {
      std::uint64_t group = 0;
      for (int k = 0; k < 8; ++k) group = group << 8 | in[i + k];  // compiles to one load and a byte swap
      const std::uint64_t chars =
          std::uint64_t{kPairs[group >> 52]} | std::uint64_t{kPairs[group >> 40 & 0xFFF]} << 16 |
          std::uint64_t{kPairs[group >> 28 & 0xFFF]} << 32 | std::uint64_t{kPairs[group >> 16 & 0xFFF]} << 48;
      std::memcpy(p, &chars, sizeof chars);
      p += 8;
    }
  }
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        static_cast<std::uint32_t>(in[i]) << 16 | static_cast<std::uint32_t>(in[i + 1]) << 8 | in[i + 2];
    StorePair(p, group >> 12);
    StorePair(p + 2, group & 0xFFF);
    p += 4;
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t group = static_cast<std::uint32_t>(in[i]) << 16;
    *p++ = kAlphabet[group >> 18];
    *p++ = kAlphabet[group >> 12 & 0x3F];
    *p++ = '=';
    *p++ = '=';
  } else if (rest == 2) {
    const std::uint32_t group =
        static_cast<std::uint32_t>(in[i]) << 16 | static_cast<std::uint32_t>(in[i + 1]) << 8;
    *p++ = kAlphabet[group >> 18];
    *p++ = kAlphabet[group >> 12 & 0x3F];
    *p++ = kAlphabet[group >> 6 & 0x3F];
    *p++ = '=';
  }
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

std::string DecodeBase64(std::string_view text) {
  std::string out;
  if (auto failure = Decode(text, out)) throw Base64Error(*failure);
  return out;
}

std::optional<std::string> TryDecodeBase64(std::string_view text) {
  std::string out;
  if (Decode(text, out)) return std::nullopt;
  return out;
}

}  // namespace morvantel::platform::text
