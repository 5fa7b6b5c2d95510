#include "Morvantel.Platform/Http/HttpUrl.h"

#include <gtest/gtest.h>

#include "Morvantel.Platform/Http/UrlOrigin.h"
#include "Morvantel.Platform/Hub/HubUrl.h"

namespace morvantel::platform::http {
namespace {

// The forms the transports, the hub link and the origin checks once read in different ways. Every reader
// must now see the same host, port and origin, or refuse the URL alike.
TEST(HttpUrl, OneReadingOfHostPortAndOriginForEveryForm) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: refused
    const char* port;
    const char* hostHeader;
    const char* origin;
    const char* target;
  } cases[] = {
      {"https://Example.COM/a?token=x", "example.com", "443", "example.com", "https://example.com:443",
       "/a?token=x"},
      {"HTTP://H:8080/x", "h", "8080", "h:8080", "http://h:8080", "/x"},
      {"HtTpS://h", "h", "443", "h", "https://h:443", "/"},
      // Default ports written out, empty, or with leading zeros.
      {"http://h:80/", "h", "80", "h", "http://h:80", "/"},
      {"https://h:443/", "h", "443", "h", "https://h:443", "/"},
      {"https://h:/", "h", "443", "h", "https://h:443", "/"},
      {"http://h:0080/", "h", "80", "h", "http://h:80", "/"},
      {"http://h:8443/", "h", "8443", "h:8443", "http://h:8443", "/"},
      // IPv6 literals in their canonical text, whatever the spelling.
      {"http://[::1]:5108/", "::1", "5108", "[::1]:5108", "http://[::1]:5108", "/"},
      {"http://[0:0:0:0:0:0:0:1]:5108/", "::1", "5108", "[::1]:5108", "http://[::1]:5108", "/"},
      {"https://[2001:DB8::A]/", "2001:db8::a", "443", "[2001:db8::a]", "https://[2001:db8::a]:443", "/"},
      {"http://[v1.x]/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://[::1/", nullptr, nullptr, nullptr, nullptr, nullptr},
      // User information is never sent and no part of the origin; a second "@" is no URL.
      {"http://user:secret@h/", "h", "80", "h", "http://h:80", "/"},
      {"http://good.example@evil.example/", "evil.example", "80", "evil.example", "http://evil.example:80",
       "/"},
      {"http://a@b@h/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://good.example\\@evil.example/", nullptr, nullptr, nullptr, nullptr, nullptr},
      // A trailing dot is part of the name.
      {"https://h.example./", "h.example.", "443", "h.example.", "https://h.example.:443", "/"},
      // A name only in the plain characters: no second spelling of a host.
      {"http://%68/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://h_1~x/", "h_1~x", "80", "h_1~x", "http://h_1~x:80", "/"},
      {"http://127.0.0.1:5108", "127.0.0.1", "5108", "127.0.0.1:5108", "http://127.0.0.1:5108", "/"},
      // Path and query as written, without the fragment.
      {"http://h/a/../b?x=1#frag", "h", "80", "h", "http://h:80", "/a/../b?x=1"},
      {"http://h?q", "h", "80", "h", "http://h:80", "/?q"},
      {"http://h/runs/a|b{c}/events?y=1", "h", "80", "h", "http://h:80", "/runs/a|b{c}/events?y=1"},
      {"http://h/a b", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://h/a\nHost: evil", nullptr, nullptr, nullptr, nullptr, nullptr},
      // Not a URL the daemon sends to.
      {"ftp://h/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"file:///x", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"/relative", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"h:5108", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http:///x", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://h:0/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://h:99999/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://h:65536/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://h:8o/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://h /", nullptr, nullptr, nullptr, nullptr, nullptr},
      {" http://h/", nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = HttpUrl::Parse(c.url);
    const auto origin = UrlOrigin::Of(c.url);
    if (!c.host) {
      EXPECT_FALSE(parsed.has_value());
      EXPECT_FALSE(origin.has_value());
      EXPECT_THROW(hub::NegotiateEndpoint(c.url), std::exception);
      continue;
    }
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->Host, c.host);
    EXPECT_EQ(std::to_string(parsed->Port), c.port);
    EXPECT_EQ(parsed->HostHeader(), c.hostHeader);
    EXPECT_EQ(parsed->Origin().ToString(), c.origin);
    EXPECT_EQ(parsed->Target, c.target);
    ASSERT_TRUE(origin.has_value());
    EXPECT_EQ(origin->ToString(), c.origin);
    const auto endpoint = hub::NegotiateEndpoint(c.url);
    EXPECT_EQ(endpoint.Host, c.host);
    EXPECT_EQ(endpoint.Port, c.port);
    EXPECT_EQ(endpoint.HostHeader, c.hostHeader);
  }
}

TEST(HttpUrl, WebSocketSchemesOnlyWhereAskedAndWithTheOriginOfTheirHttpTwin) {
  EXPECT_FALSE(HttpUrl::Parse("wss://h/hub"));
  const auto secure = HttpUrl::Parse("WSS://H/hub", HttpUrl::Schemes::HttpAndWebSocket);
  ASSERT_TRUE(secure);
  EXPECT_TRUE(secure->Secure);
  EXPECT_EQ(secure->Scheme, "wss");
  EXPECT_EQ(secure->Origin(), UrlOrigin::Of("https://h:443/"));
  const auto plain = HttpUrl::Parse("ws://h:80/hub", HttpUrl::Schemes::HttpAndWebSocket);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Origin(), UrlOrigin::Of("http://h/"));
  EXPECT_NE(UrlOrigin::Of("http://h/"), UrlOrigin::Of("https://h/"));
  EXPECT_NE(UrlOrigin::Of("https://h/"), UrlOrigin::Of("https://h./"));
}

}  // namespace
}  // namespace morvantel::platform::http
