#include "Morvantel.Cli.Core/Eval/EvalText.h"

#include <gtest/gtest.h>

#include <string>

#include "Morvantel.Platform/Text/Utf8.h"

namespace morvantel::core {
namespace {

// U+1F600: 4 bytes, 2 UTF-16 units.
const std::string kSmile = "\xF0\x9F\x98\x80";

TEST(EvalText, TrimmingRemovesEveryUnicodeWhiteSpaceButNotLookAlikes) {
  const std::string nbsp = "\xC2\xA0", ideographic = "\u3000", lineSeparator = "\u2028";
  const std::string zeroWidth = "\u200B";  // not White_Space
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {" \t\r\n x \v\f", "x"},
      {nbsp + ideographic + "x y" + lineSeparator + "\u0085", "x y"},
      {zeroWidth + "x" + zeroWidth, zeroWidth + "x" + zeroWidth},
      {kSmile + " ", kSmile},
      {nbsp + nbsp, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimUnicodeWhiteSpace(c.text), c.trimmed) << c.text;
  EXPECT_TRUE(IsBlank(nbsp + " \n"));
  EXPECT_FALSE(IsBlank(zeroWidth));
}

TEST(EvalText, TruncateSanitisesControlsAndCountsWhatItCut) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string result;
  };
  const Case cases[] = {
      {"a\tb\nc\rd", 100, "a\\tb\\nc\\rd"},
      {std::string("x\x01y\x7Fz", 5), 100, "x?y?z"},
      {"abcdef", 6, "abcdef"},
      {"abcdef", 4, "abcd\u2026 (2 more chars)"},
      {"\n\n\n", 3, "\\n\\\u2026 (3 more chars)"},  // the limit counts the sanitised text
      {"a" + kSmile + "b", 2, "a\u2026 (2 more chars)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Truncate(c.text, c.limit), c.result) << c.text;
  // A cut result stays valid UTF-8, so it can go into a hub record.
  EXPECT_TRUE(platform::text::IsValidUtf8(Truncate(std::string(299, 'a') + kSmile, 300)));
}

TEST(EvalText, StripCodeFences) {
  struct Case {
    std::string text;
    std::string stripped;
  };
  const Case cases[] = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```\n  {\"a\":1}  \n```  ", "{\"a\":1}  \n```"},  // the closing fence must end the text
      {"```\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```json", "```json"},  // no line feed: nothing is removed
      {"```", ""},
      {"  ```json\n{}\n```", "  ```json\n{}\n```"},  // does not begin with the fence: unchanged, untrimmed
      {"```\n" + std::string("\xC2\xA0") + "x" + "\u3000```", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripCodeFences(c.text), c.stripped) << c.text;
}

TEST(EvalText, ReplaceAllResumesAfterWhatItInserted) {
  struct Case {
    std::string text, from, to, result;
  };
  const Case cases[] = {
      {"{A} and {A}", "{A}", "x", "x and x"},
      {"{A}", "{A}", "{A}{A}", "{A}{A}"},  // the inserted text is not searched again
      {"aaaa", "aa", "b", "bb"},
      {"abc", "", "x", "abc"},
      {"abc", "z", "x", "abc"},
      {"{A}{A}", "{A}", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.result) << c.text;
}

}  // namespace
}  // namespace morvantel::core
