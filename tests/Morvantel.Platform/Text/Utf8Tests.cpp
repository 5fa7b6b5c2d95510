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

}  // namespace
}  // namespace morvantel::platform::text
