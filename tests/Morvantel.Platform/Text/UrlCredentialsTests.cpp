#include "Morvantel.Platform/Text/UrlCredentials.h"

#include <gtest/gtest.h>

namespace morvantel::platform::text {
namespace {

TEST(UrlCredentials, UserInformationAndQueryValuesOfEveryUrlAreMasked) {
  struct Case {
    const char* Text;
    const char* Expected;
  };
  const Case cases[] = {
      {"fatal: unable to access 'https://bob:hunter2@example.com/x.git/': 403",
       "fatal: unable to access 'https://***@example.com/x.git/': 403"},
      // A token alone as the user is as secret as a password.
      {"remote: https://ghp_abc123@github.com/o/r", "remote: https://***@github.com/o/r"},
      // A password holding "@" of its own.
      {"ssh://me:p@ss@host:22/r", "ssh://***@host:22/r"},
      {"a http://u:p@h1/ and\nb git+ssh://v:q@h2", "a http://***@h1/ and\nb git+ssh://***@h2"},
      // The authority ends at the query, whose values are masked whatever they hold.
      {"https://host/path?mail=a@b", "https://host/path?mail=***"},
      {"fatal: unable to access 'https://h/r.git/?token=t0k&v=2': 401 (see https://h/help)",
       "fatal: unable to access 'https://h/r.git/?token=***&v=***': 401 (see https://h/help)"},
      {"a https://u:p@h/x?k=v\tb ftp://h#frag", "a https://***@h/x?k=***\tb ftp://h#***"},
      {"see https://host/x and mail me@example.com", "see https://host/x and mail me@example.com"},
      {"://u:p@h is no URL", "://u:p@h is no URL"},
      {"git@github.com:o/r.git", "git@github.com:o/r.git"},
      {"ends with https://", "ends with https://"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveUrlCredentials(c.Text), c.Expected) << c.Text;
}

}  // namespace
}  // namespace morvantel::platform::text
