#include "Morvantel.Platform/Http/ContentDisposition.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace morvantel::platform::http {
namespace {

struct Case {
  const char* header;
  std::optional<std::string> expected;
};

TEST(ContentDisposition, PreferredFileNameDecodesBothFormsAndRefusesWhatItCannotDecode) {
  const Case cases[] = {
      {R"(attachment; filename="report.txt")", "report.txt"},
      {"attachment; filename=report.txt", "report.txt"},
      {"attachment;filename=report.txt ; size=3", "report.txt"},
      {R"(attachment; FILENAME="Upper.txt")", "Upper.txt"},
      {"attachment; filename=first.txt; filename=second.txt", "first.txt"},
      // filename* wins over filename, wherever it stands.
      {R"(attachment; filename="plain.txt"; filename*=UTF-8''na%C3%AFve%20file.txt)",
       "na\xC3\xAFve file.txt"},
      {R"(attachment; filename*=utf-8'en'%E2%82%AC%20rates.pdf; filename="rates.pdf")",
       "\xE2\x82\xAC rates.pdf"},
      {"attachment; filename*=iso-8859-1''caf%E9.txt", "caf\xC3\xA9.txt"},
      // An undecodable filename* counts as absent: filename decides.
      {R"(attachment; filename*=UTF-8''bad%ZZ; filename="fallback.txt")", "fallback.txt"},
      {"attachment; filename*=UTF-8''%FF.txt; filename=latin.txt", "latin.txt"},
      {"attachment; filename*=KOI8-R''abc; filename=koi.txt", "koi.txt"},
      {"attachment; filename*=no-quotes.txt; filename=plain.txt", "plain.txt"},
      // RFC 2047 encoded words in filename.
      {R"(attachment; filename="=?UTF-8?B?w6lsw6h2ZS50eHQ=?=")", "\xC3\xA9l\xC3\xA8ve.txt"},
      {R"(attachment; filename="=?utf-8?Q?caf=C3=A9_menu.txt?=")", "caf\xC3\xA9 menu.txt"},
      {R"(attachment; filename="=?x-unknown?B?YWJj?=")", "=?x-unknown?B?YWJj?="},
      // Quotes: escapes undone, then every surrounding quote removed.
      {R"(attachment; filename="a\"b.txt")", "a\"b.txt"},
      {R"(attachment; filename="\"quoted\"")", "quoted"},
      {R"(inline; filename="")", ""},
      // Hostile names are passed on as names; the caller reduces them.
      {R"(attachment; filename="../../x")", "../../x"},
      {R"(attachment; filename*=UTF-8''..%2F..%2Fetc%2Fpasswd)", "../../etc/passwd"},
      // A decoded control character makes the name unusable.
      {"attachment; filename*=UTF-8''a%00b.txt; filename=safe.txt", "safe.txt"},
      {"attachment; filename*=UTF-8''evil%0Aline.txt", std::nullopt},
      {"attachment; filename=\"tab\there\"", std::nullopt},
      {"attachment", std::nullopt},
      {"", std::nullopt},
      {";;;=;filename", std::nullopt},
      {R"(attachment; filename="unterminated)", "unterminated"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContentDisposition::Parse(c.header).PreferredFileName(), c.expected) << c.header;
  }
}

TEST(ContentDisposition, KeepsTheTypeAndBothParametersApart) {
  auto parsed = ContentDisposition::Parse(R"(attachment; filename="a.txt"; filename*=UTF-8''b.txt)");
  EXPECT_EQ(parsed.Type, "attachment");
  EXPECT_EQ(parsed.FileName, "a.txt");
  EXPECT_EQ(parsed.FileNameStar, "b.txt");
  // Invalid UTF-8 in a plain filename becomes replacement characters, so the name is always text.
  EXPECT_EQ(ContentDisposition::Parse("attachment; filename=\xFF.txt").FileName, "\xEF\xBF\xBD.txt");
}

}  // namespace
}  // namespace morvantel::platform::http
