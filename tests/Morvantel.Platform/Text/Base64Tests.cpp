#include "Morvantel.Platform/Text/Base64.h"

#include <gtest/gtest.h>

#include <random>

namespace morvantel::platform::text {
namespace {

TEST(Base64, EncodesTheStandardVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xFF\xFE\x3E\x3F", 5), "AP/+Pj8="},  // both non-alphanumeric characters
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(EncodeBase64(bytes), text);
    EXPECT_EQ(EncodedBase64Size(bytes.size()), text.size());
    EXPECT_EQ(DecodeBase64(text), bytes);
  }
  std::string out = "prefix:";
  AppendBase64(out, "foob");
  EXPECT_EQ(out, "prefix:Zm9vYg==");
}

TEST(Base64, RoundTripsEveryByteAtEveryLength) {
  std::mt19937 random(12345);
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(DecodeBase64(EncodeBase64(all)), all);
  for (std::size_t length = 0; length < 70; ++length) {
    std::string bytes(length, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    const std::string text = EncodeBase64(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(TryDecodeBase64(text), bytes);
  }
}

TEST(Base64, RejectsAnythingButTheOneCanonicalForm) {
  const char* invalid[] = {
      "Zg",         // no padding
      "Zg=",        // length not a multiple of 4
      "Z===",       // three padding characters
      "Zg==Zg==",   // padding before the end
      "Zm9v YmFy",  // white space
      "Zm9v\nYmFy",
      "Zm9-",  // URL-safe alphabet
      "Zh==",  // non-zero unused bits ("Zg==" is the encoding of "f")
      "Zm9=",  // ditto for one padding character ("Zm8=")
      "=Zg=",
  };
  for (const char* text : invalid) {
    EXPECT_THROW(DecodeBase64(text), Base64Error) << text;
    EXPECT_EQ(TryDecodeBase64(text), std::nullopt) << text;
  }
}

TEST(Base64, ErrorsSayWhatIsWrongWithoutQuotingTheInput) {
  try {
    DecodeBase64("c2VjcmV0LXRva2Vu*mFy");
    FAIL() << "expected Base64Error";
  } catch (const Base64Error& e) {
    const std::string message = e.what();
    EXPECT_EQ(message, "Invalid Base64: a character outside the alphabet at position 16");
    EXPECT_EQ(message.find("c2Vj"), std::string::npos);
  }
  EXPECT_THROW(
      {
        try {
          DecodeBase64("abcde");
        } catch (const Base64Error& e) {
          EXPECT_STREQ(e.what(), "Invalid Base64: the length 5 is not a multiple of 4");
          throw;
        }
      },
      Base64Error);
}

}  // namespace
}  // namespace morvantel::platform::text
