#include "Morvantel.Platform/Http/LogSafeUrl.h"

#include <gtest/gtest.h>

namespace morvantel::platform::http {
namespace {

TEST(LogSafeUrl, MasksTheUserInformationAndQueryValuesAndKeepsTheRestAsWritten) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://user:secret@host:5108/x", "http://***@host:5108/x"},
      {"https://secret@host", "https://***@host"},
      {"https://user:p@ss@host/", "https://***@host/"},  // an unescaped "@" in the password
      {"https://user:p%40ss@[::1]:1/a@b", "https://***@[::1]:1/a@b"},
      {"HTTPS://:secret@Host?q=1", "HTTPS://***@Host?q=***"},
      {"not a url://user:secret@host", "not a url://***@host"},  // masked even where no parser would read it
      {"https://host/users/@me?x=a@b#c@d", "https://host/users/@me?x=***#***"},  // no "@" in the authority
      {"https://host/p?token=abc&empty=&flag&&x=1", "https://host/p?token=***&empty=&***&&x=***"},
      {"https://host?a=b=c#access_token=t&state=s", "https://host?a=***#access_token=***&state=***"},
      {"https://u:p@host/?#", "https://***@host/?#"},
      {"https://host:5108", "https://host:5108"},
      {"user:secret@host", "user:secret@host"},  // no scheme: not a URL to mask
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LogSafeUrl(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace morvantel::platform::http
