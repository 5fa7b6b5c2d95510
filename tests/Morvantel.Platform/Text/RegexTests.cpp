#include "Morvantel.Platform/Text/Regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace morvantel::platform::text {
namespace {

TEST(Regex, NamedAndNumberedGroups) {
  const Regex ssh(R"(^git@(?<host>[\w.-]+):(?<path>.+)$)");
  const auto match = ssh.FullMatch("git@github.com:owner/repo.git");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->Group("host"), "github.com");
  EXPECT_EQ(match->Group("path"), "owner/repo.git");
  EXPECT_EQ(match->Group(1), "github.com");
  EXPECT_EQ(match->Group(0), "git@github.com:owner/repo.git");
  EXPECT_EQ(match->GroupCount(), 3u);
  EXPECT_EQ(ssh.CaptureCount(), 2u);
  EXPECT_EQ(ssh.GroupNumber("path"), 2u);
  EXPECT_EQ(ssh.GroupNumber("nope"), std::nullopt);
  EXPECT_EQ(match->Group("nope"), "");
  EXPECT_EQ(match->Group(7), "");
  EXPECT_FALSE(ssh.IsMatch("https://github.com/owner/repo"));

  const Regex optional(R"(^https?://(?:(?<user>[^@]+)@)?(?<host>[\w.-]+)/(?<path>.+)$)");
  const auto plain = optional.Search("https://host.example/a/b");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Matched("user"));
  EXPECT_EQ(plain->TryGroup("user"), std::nullopt);
  EXPECT_EQ(plain->TryGroup("host"), "host.example");
  const auto withUser = optional.Search("http://me@h/p");
  ASSERT_TRUE(withUser);
  EXPECT_EQ(withUser->Group("user"), "me");
}

TEST(Regex, SearchFindsInsideFullMatchNeedsAll) {
  const Regex digits(R"(\d+)");
  const auto found = digits.Search("abc 123 def 45");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Value(), "123");
  EXPECT_EQ(found->Position(), 4u);
  EXPECT_EQ(found->Length(), 3u);
  EXPECT_EQ(digits.Search("abc 123 def 45", 7)->Value(), "45");
  EXPECT_FALSE(digits.Search("abc", 10));
  EXPECT_FALSE(digits.FullMatch("abc 123"));
  EXPECT_FALSE(digits.FullMatch("123 "));
  EXPECT_TRUE(digits.FullMatch("123"));
  const Regex dollar("^abc$");
  EXPECT_TRUE(dollar.IsMatch("abc\n"));  // $ also before a final line feed
  EXPECT_FALSE(dollar.IsMatch("abc\nx"));
  EXPECT_TRUE(Regex("^x$", RegexOptions::Multiline).IsMatch("a\nx\nb"));
  EXPECT_FALSE(Regex("a.b").IsMatch("a\nb"));
  EXPECT_TRUE(Regex("a.b", RegexOptions::DotAll).IsMatch("a\nb"));
}

TEST(Regex, UnicodeClassesAndCaseInsensitiveMatching) {
  EXPECT_TRUE(Regex(R"(^\w+$)")
                  .IsMatch("Gr\xC3\xBC\xC3\x9F"
                           "e"));                                          // "Grüße": \w is Unicode
  EXPECT_TRUE(Regex(R"(^\d$)").IsMatch("\xD9\xA3"));                       // ARABIC-INDIC DIGIT THREE
  EXPECT_EQ(Regex(R"(^.$)").FullMatch("\xF0\x9F\x98\x80")->Length(), 4u);  // one character, four bytes
  const Regex folded(
      "^stra\xC3\x9F"
      "e/\xC3\xA4\xC3\xB6$",
      RegexOptions::IgnoreCase);  // "straße/äö"
  EXPECT_TRUE(
      folded.IsMatch("STRA\xC3\x9F"
                     "E/\xC3\x84\xC3\x96"));  // "STRAßE/ÄÖ"
  EXPECT_FALSE(Regex("^abc$").IsMatch("ABC"));
  EXPECT_TRUE(Regex("^github\\.com/.*$", RegexOptions::IgnoreCase).IsMatch("GitHub.COM/Owner/Repo"));
}

TEST(Regex, InvalidUtf8SubjectsMatchAroundTheBadBytesWithExactOffsets) {
  const std::string subject = "ok \xFF\xFE tail \xE2\x82 end";  // a bad pair and a truncated sequence
  const Regex word(R"(\w+)");
  const auto all = word.SearchAll(subject);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Value(), "ok");
  EXPECT_EQ(all[1].Value(), "tail");
  EXPECT_EQ(all[1].Position(), subject.find("tail"));
  EXPECT_EQ(all[2].Value(), "end");
  EXPECT_FALSE(Regex("^.+$").IsMatch(subject)) << "no match spans an ill-formed sequence";
  EXPECT_EQ(Regex("\\s+").ReplaceAll(subject, "_"), "ok_\xFF\xFE_tail_\xE2\x82_end");
}

TEST(Regex, ReplaceAllWithGroupReferences) {
  const Regex ansi(R"(\x1B\[[0-9;]*[A-Za-z]|\x1B\].*?\x07|\x1B[()][AB012]|\x1B\[[\?]?[0-9;]*[hlm])");
  EXPECT_EQ(ansi.ReplaceAll("\x1B[1;32mgreen\x1B[0m \x1B]0;title\x07\x1B(Bdone\x1B[?25h\r\n", ""),
            "green done\r\n");

  const Regex disallowed("[^a-z0-9._-]");
  EXPECT_EQ(disallowed.ReplaceAll("My Laptop (work)", "-"), "-y--aptop--work-");

  const Regex pair(R"((?<key>\w+)=(\w+))");
  EXPECT_EQ(pair.ReplaceAll("a=1, b=2", "$2:${key} $$ ${1}"), "1:a $ a, 2:b $ b");
  EXPECT_EQ(pair.ReplaceAll("no pairs here", "x"), "no pairs here");
  EXPECT_EQ(Regex("(a)|(b)").ReplaceAll("ab", "[$1$2]"), "[a][b]");  // an unset group inserts nothing
  EXPECT_EQ(Regex("a").ReplaceAll("aXa", "$x$"), "$x$X$x$");         // a lone "$" stands
  EXPECT_EQ(Regex(R"(key=\K\w+)").ReplaceAll("key=abc key=d", "***"),
            "key=*** key=***");  // \K keeps the prefix
  EXPECT_THROW(pair.ReplaceAll("a=1", "$3"), RegexError);
  EXPECT_THROW(pair.ReplaceAll("a=1", "${missing}"), RegexError);

  EXPECT_EQ(Regex(R"(\d+)").ReplaceAll(
                "a1b22", [](const RegexMatch& m) { return "<" + std::string(m.Value()) + ">"; }),
            "a<1>b<22>");
}

TEST(Regex, EmptyMatchesAdvanceOneCharacterAtATime) {
  EXPECT_EQ(Regex("x*").ReplaceAll("abc", "-"), "-a-b-c-");
  EXPECT_EQ(Regex("x*").ReplaceAll("\xC3\xA9\xC3\xA9", "-"),
            "-\xC3\xA9-\xC3\xA9-");  // never inside a character
  EXPECT_EQ(Regex("a*").ReplaceAll("baaac", "-"), "-b--c-");
  EXPECT_EQ(Regex("").SearchAll("").size(), 1u);
}

TEST(Regex, CompileErrorsNameThePatternAndTheReason) {
  try {
    Regex broken("^(?<host>[a-z+$");
    FAIL() << "expected RegexError";
  } catch (const RegexError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("'^(?<host>[a-z+$'"), std::string::npos) << message;
    EXPECT_NE(message.find("missing terminating ]"), std::string::npos) << message;
  }
  EXPECT_THROW(Regex("\xFF"), RegexError);  // a pattern must be UTF-8
}

TEST(Regex, MovesAndIsSharedByThreads) {
  Regex first("(?<n>\\d+)");
  Regex second(std::move(first));
  Regex third("unused");
  third = std::move(second);
  EXPECT_EQ(third.Pattern(), "(?<n>\\d+)");

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string subject = "id " + std::to_string(t * 100000 + i) + " end";
        const auto match = third.Search(subject);
        if (!match || match->Group("n") != std::to_string(t * 100000 + i)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace morvantel::platform::text
