#include "Morvantel.Platform/Text/Utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace morvantel::platform::text {
namespace {

// U+00E9 (2 bytes, 1 unit), U+20AC (3 bytes, 1 unit), U+1F600 (4 bytes, 2 units).
const std::string kE = "\xC3\xA9";
const std::string kEuro = "\xE2\x82\xAC";
const std::string kSmile = "\xF0\x9F\x98\x80";

TEST(Utf16, LengthsAndCutsCountUtf16UnitsAndNeverSplitACharacter) {
  struct Case {
    std::string text;
    std::size_t units;
    std::size_t limit;
    std::string prefix;
    std::string suffix;
  };
  const Case cases[] = {
      {"abc", 3, 2, "ab", "bc"},
      {kE + kEuro, 2, 1, kE, kEuro},
      {"a" + kSmile, 3, 2, "a", kSmile},  // the pair would straddle the limit of the prefix: left out whole
      {kSmile + "a", 3, 2, kSmile, "a"},
      {"a" + kSmile, 3, 3, "a" + kSmile, "a" + kSmile},
      {kSmile + kSmile, 4, 3, kSmile, kSmile},
      {"a\xFF"
       "b",
       3, 2, "a\xFF", "\xFF"
                      "b"},  // a stray byte is one unit of its own
      {"\x9F\x98\x80"
       "a",
       4, 2, "\x9F\x98", "\x80"
                         "a"},  // so is each continuation byte without its lead
      {kSmile.substr(0, 3) + "a", 4, 3, kSmile.substr(0, 3), kSmile.substr(1, 2) + "a"},
      {"", 0, 5, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16Length(c.text), c.units) << c.text;
    EXPECT_EQ(Utf16Prefix(c.text, c.limit), c.prefix) << c.text;
    EXPECT_EQ(Utf16Suffix(c.text, c.limit), c.suffix) << c.text;
  }
}

}  // namespace
}  // namespace morvantel::platform::text
