/*
 * Checks three text helpers against table-driven and single cases: lenient 32-bit integer parsing,
 * invariant lower-casing, and ASCII white-space trimming. Each test calls its helper directly and
 * compares results, so the tests share no state and may run in any order.
 */
#include "Morvantel.Cli.Core/InvariantText.h"

#include <gtest/gtest.h>

namespace morvantel::core {
namespace {

TEST(ParseLenientInt32Test, AcceptsSurroundingWhiteSpaceAndOneSign) {
  struct Case {
    std::string_view Text;
    std::optional<std::int32_t> Expected;
  };
  // Rows cover the accepted forms, which are ASCII white space at both ends, one leading sign and
  // leading zeros. They also cover the boundaries: 2147483647 and -2147483648 parse, while one
  // beyond either end, or a twenty-digit run, gives nullopt instead of wrapping.
  const Case cases[] = {
      {"7", 7},
      {" 7 ", 7},
      {"+7", 7},
      {"\t\r\n\v\f12 ", 12},
      {"-2", -2},
      {"007", 7},
      {"-0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"- 1", std::nullopt},
      {"1 2", std::nullopt},
      {"abc", std::nullopt},
      {"1a", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"1,000", std::nullopt},
      {"\xEF\xBC\x91", std::nullopt},  // FULLWIDTH DIGIT ONE: decimal digits are ASCII only
      {"\xC2\xA0"
       "1",
       std::nullopt},  // NO-BREAK SPACE is not skipped
  };
  // The quoted text is streamed on failure, so a failing row names its own input.
  for (const auto& c : cases) EXPECT_EQ(ParseLenientInt32(c.Text), c.Expected) << "'" << c.Text << "'";
}

TEST(ToLowerInvariantTest, LowersAsciiAndTheKelvinSignOnly) {
  EXPECT_EQ(ToLowerInvariant("My LapTop-01"), "my laptop-01");
  EXPECT_EQ(ToLowerInvariant("\xE2\x84\xAA"
                             "ELVIN"),
            "kelvin");
  // Other non-ASCII letters keep their bytes (their lower case is not ASCII either).
  EXPECT_EQ(ToLowerInvariant("\xC3\x84X"), "\xC3\x84x");
  EXPECT_EQ(ToLowerInvariant("\xE2\x84"), "\xE2\x84");  // a cut-off sequence is left alone
}

TEST(TrimAsciiWhiteSpaceTest, TrimsBothEnds) {
  EXPECT_EQ(TrimAsciiWhiteSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimAsciiWhiteSpace(""), "");
  EXPECT_TRUE(IsNullOrWhiteSpace(" \t\n"));
  EXPECT_TRUE(IsNullOrWhiteSpace(""));
  EXPECT_FALSE(IsNullOrWhiteSpace(" x "));
}

}  // namespace
}  // namespace morvantel::core
