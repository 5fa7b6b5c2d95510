/*
 * Request bodies are created only through three factories. Each one wraps its bytes in a shared
 * immutable string: Json and Form use fixed content types, and Bytes validates the type it is
 * given.
 */
#include "Morvantel.Platform/Http/HttpContent.h"

#include <stdexcept>

#include "Morvantel.Platform/Http/FormUrlEncoding.h"
#include "Morvantel.Platform/Http/HttpHeaders.h"

namespace morvantel::platform::http {

// The bytes are held through a shared_ptr to const, so copies of the content share one buffer that
// none of them can change.
HttpContent::HttpContent(std::string bytes, std::string contentType)
    : bytes_(std::make_shared<const std::string>(std::move(bytes))), contentType_(std::move(contentType)) {}

HttpContent HttpContent::Json(std::string json) {
  return HttpContent(std::move(json), "application/json; charset=utf-8");
}

HttpContent HttpContent::Form(const std::vector<std::pair<std::string, std::string>>& fields) {
  return HttpContent(FormUrlEncode(fields), "application/x-www-form-urlencoded");
}

HttpContent HttpContent::Bytes(std::string bytes, std::string contentType) {
  // Validated up front so that a CR, LF or NUL cannot reach the Content-Type line.
  if (!IsValidHeaderValue(contentType))
    throw std::invalid_argument("A content type holds a line break or a NUL character.");
  return HttpContent(std::move(bytes), std::move(contentType));
}

}  // namespace morvantel::platform::http
