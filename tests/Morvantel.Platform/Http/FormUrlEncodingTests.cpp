/*
 * Checks the HttpContent builders. Form keeps field order and percent-encodes names and values,
 * with a space as %20 rather than '+'. Json sets its charset, and Bytes refuses a content type
 * holding CR LF.
 */
#include "Morvantel.Platform/Http/FormUrlEncoding.h"

#include <gtest/gtest.h>

#include "Morvantel.Platform/Http/HttpContent.h"

namespace morvantel::platform::http {
namespace {

TEST(FormUrlEncoding, FormKeepsFieldOrderAndEncodesNamesAndValues) {
  auto form = HttpContent::Form(
      {{"grant_type", "refresh_token"}, {"client_id", "id with space"}, {"refresh_token", "r/t+=&x"}});
  EXPECT_EQ(form.Data(),
            "grant_type=refresh_token&client_id=id%20with%20space&refresh_token=r%2Ft%2B%3D%26x");
  EXPECT_EQ(form.ContentType(), "application/x-www-form-urlencoded");
  // An empty value or an empty name still produces its '=' pair.
  EXPECT_EQ(HttpContent::Form({{"a b", ""}, {"", "v"}}).Data(), "a%20b=&=v");
  EXPECT_EQ(HttpContent::Json("{}").ContentType(), "application/json; charset=utf-8");
  EXPECT_THROW(HttpContent::Bytes("x", "text/plain\r\nX: y"), std::invalid_argument);
}

}  // namespace
}  // namespace morvantel::platform::http
