#include "Morvantel.Platform/Text/Utf8.h"

#include <gtest/gtest.h>

namespace morvantel::platform::text {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string repaired;
};

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, RepairsEachMaximalIllFormedSubpart) {
  const Case cases[] = {
      {"ascii", "plain", "plain"},
      {"four byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a" + kFffd + "z"},
      {"overlong two byte", "\xC0\xAF", kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"truncated three byte keeps the next char", "\xE2\x82" "A", kFffd + "A"},
      {"truncated at end", "ok\xF0\x9F\x98", "ok" + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"nul byte is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RepairUtf8(c.input), c.repaired) << c.name;
    EXPECT_EQ(IsValidUtf8(c.input), c.input == c.repaired) << c.name;
    EXPECT_TRUE(IsValidUtf8(RepairUtf8(c.input))) << c.name;
  }
}

TEST(Utf8, DecodesOneCodePointAndTakesAStrayByteAlone) {
  struct Decoding {
    const char* name;
    std::string bytes;
    char32_t value;
    std::size_t length;
  };
  const Decoding cases[] = {
      {"ascii", "A", U'A', 1},
      {"two byte", "\xC3\xA9", U'\u00E9', 2},
      {"three byte", "\xE2\x82\xAC", U'\u20AC', 3},
      {"four byte", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"lone continuation", "\x80" "A", U'\uFFFD', 1},
      {"overlong", "\xE0\x80\xAF", U'\uFFFD', 1},
      {"surrogate", "\xED\xA0\x80", U'\uFFFD', 1},
      {"truncated", "\xF0\x9F\x98", U'\uFFFD', 1},
  };
  for (const auto& c : cases) {
    const Utf8CodePoint decoded = DecodeUtf8At(c.bytes, 0);
    EXPECT_EQ(decoded.Value, c.value) << c.name;
    EXPECT_EQ(decoded.Bytes, c.length) << c.name;
    // Read backwards from the end of what was decoded, the same code point starts at 0.
    EXPECT_EQ(Utf8PreviousStart(c.bytes, c.length), 0u) << c.name;
  }
  // A continuation byte after a complete character is a code point of its own.
  EXPECT_EQ(Utf8PreviousStart("\xC3\xA9\xA9", 3), 2u);
}

}  // namespace
}  // namespace morvantel::platform::text
