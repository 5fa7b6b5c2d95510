#include "Morvantel.Platform/Text/PercentEncoding.h"

#include <gtest/gtest.h>

namespace morvantel::platform::text {
namespace {

TEST(PercentEncoding, OnlyUnreservedCharactersStay) {
  EXPECT_EQ(PercentEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(PercentEncode("a b+c/d=e&f?g#h%i"), "a%20b%2Bc%2Fd%3De%26f%3Fg%23h%25i");
  EXPECT_EQ(PercentEncode("\xC3\xA9\x01"), "%C3%A9%01");
  EXPECT_EQ(PercentEncode(std::string("\0", 1)), "%00");
  EXPECT_EQ(PercentEncode("\xFF"), "%FF");
  std::string out = "id=";
  AppendPercentEncoded(out, "tok/1+x=&y");
  EXPECT_EQ(out, "id=tok%2F1%2Bx%3D%26y");
}

}  // namespace
}  // namespace morvantel::platform::text
