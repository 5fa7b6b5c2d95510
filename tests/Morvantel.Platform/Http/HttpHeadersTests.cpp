#include "Morvantel.Platform/Http/HttpHeaders.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace morvantel::platform::http {
namespace {

TEST(HttpHeaders, LookupIgnoresCaseAndKeepsOrderAndRepeats) {
  HttpHeaders headers{{"Set-Cookie", "a=1"}, {"content-type", "text/plain"}, {"SET-COOKIE", "b=2"}};
  EXPECT_EQ(headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(headers.GetAll("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_FALSE(headers.Get("Location").has_value());

  headers.Set("Set-Cookie", "c=3");
  EXPECT_EQ(headers.GetAll("Set-Cookie"), (std::vector<std::string>{"c=3"}));
  EXPECT_EQ(headers.begin()->Name, "Set-Cookie") << "Set replaces in place";
  EXPECT_EQ(headers.Remove("CONTENT-TYPE"), 1u);
  EXPECT_EQ(headers.Size(), 1u);
}

TEST(HttpHeaders, RefusesFieldsThatWouldSplitARequestWithoutQuotingTheValue) {
  HttpHeaders headers;
  const char* secret = "tok-123\r\nX-Injected: 1";
  try {
    headers.Add("Authorization", secret);
    FAIL() << "a value with CR LF was accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()).find("tok-123"), std::string::npos) << error.what();
  }
  EXPECT_THROW(headers.Add("X-Nul", std::string("a\0b", 3)), std::invalid_argument);
  EXPECT_THROW(headers.Add("Bad Name", "v"), std::invalid_argument);
  EXPECT_THROW(headers.Add("", "v"), std::invalid_argument);
  EXPECT_TRUE(headers.Empty());
  headers.Add("X-Empty", "");
  EXPECT_EQ(headers.Get("x-empty"), "");
}

}  // namespace
}  // namespace morvantel::platform::http
