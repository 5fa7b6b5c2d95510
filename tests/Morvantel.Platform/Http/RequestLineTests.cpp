#include "Morvantel.Platform/Http/RequestLine.h"

#include <gtest/gtest.h>

namespace morvantel::platform::http {
namespace {

// What is not read here goes on to the full parser, so a shape left unread is never refused by it.
TEST(RequestLine, ReadsMethodAndTargetOnlyOnceTheWholeLineIsIn) {
  struct Case {
    const char* head;
    const char* method;  // nullptr: no line read
    const char* target;
  } cases[] = {
      {"POST /t/claude/permission-request HTTP/1.1\r\nHost: h\r\n", "POST", "/t/claude/permission-request"},
      {"GET /a?b=c HTTP/1.0\r\n", "GET", "/a?b=c"},
      {"POST /nope HTTP/1.1\r\nContent-Length: 100\r\n\r\n", "POST", "/nope"},
      {"POST /t/claude/permission-request HTTP/1.1", nullptr, nullptr},  // the line goes on
      {"POST /t/claude/permission-req", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"\r\nPOST / HTTP/1.1\r\n", nullptr, nullptr},  // a leading empty line
      {"GARBAGE\r\n\r\n", nullptr, nullptr},
      {"POST  /a HTTP/1.1\r\n", nullptr, nullptr},
      {" /a HTTP/1.1\r\n", nullptr, nullptr},
      {"POST /a\r\n", nullptr, nullptr},
      {"POST /a XTTP/1.1\r\n", nullptr, nullptr},
      {"POST /a\nb HTTP/1.1\r\n", nullptr, nullptr},  // a bare line feed
      {"PO\tST /a HTTP/1.1\r\n", nullptr, nullptr},
      {"POST /a\x7f HTTP/1.1\r\n", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto line = RequestLine::Of(c.head);
    if (c.method) {
      ASSERT_TRUE(line.has_value()) << c.head;
      EXPECT_EQ(line->Method, c.method);
      EXPECT_EQ(line->Target, c.target);
    } else {
      EXPECT_FALSE(line.has_value()) << c.head;
    }
  }
}

}  // namespace
}  // namespace morvantel::platform::http
