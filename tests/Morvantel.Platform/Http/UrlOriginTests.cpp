/*
 * Checks that UrlOrigin::Of keeps only an http or https URL's scheme and host, lowercased, with
 * its port, and adds 80 or 443 when the port is missing or empty. User info, path and query are
 * dropped. Other schemes, relative or host-only strings, an empty host and an out-of-range port
 * give no value.
 */
#include "Morvantel.Platform/Http/UrlOrigin.h"

#include <gtest/gtest.h>

namespace morvantel::platform::http {
namespace {

TEST(UrlOrigin, NamesSchemeHostAndPortOfHttpUrlsOnly) {
  struct Case {
    const char* url;
    const char* origin;  // nullptr: not an http(s) origin
  } cases[] = {
      {"https://Example.COM/a?token=x", "https://example.com:443"},
      {"HTTP://h:8080/x", "http://h:8080"},
      {"http://user:secret@h/", "http://h:80"},
      {"https://h:/", "https://h:443"},
      {"http://[::1]:5108/", "http://[::1]:5108"},
      {"ftp://h/", nullptr},
      {"file:///x", nullptr},
      {"/relative", nullptr},
      {"h:5108", nullptr},
      {"http://", nullptr},
      {"http://h:99999/", nullptr},
  };
  for (const auto& c : cases) {
    auto origin = UrlOrigin::Of(c.url);
    if (c.origin) {
      ASSERT_TRUE(origin.has_value()) << c.url;
      EXPECT_EQ(origin->ToString(), c.origin) << c.url;
    } else {
      EXPECT_FALSE(origin.has_value()) << c.url;
    }
  }
  // Origins compare by value, so path and host case do not matter, and an omitted default port
  // equals an explicit one.
  EXPECT_EQ(UrlOrigin::Of("http://h/a"), UrlOrigin::Of("http://H:80/b"));
  EXPECT_NE(UrlOrigin::Of("http://h/"), UrlOrigin::Of("https://h/"));
}

}  // namespace
}  // namespace morvantel::platform::http
