#pragma once
// A buffered request body with its content type. Copies share one immutable buffer, so a request that is
// built again for a retry sends exactly the same bytes.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvantel::platform::http {

class HttpContent {
 public:
  // UTF-8 JSON text, sent as "application/json; charset=utf-8".
  static HttpContent Json(std::string json);
  // A form "a=1&b=2" with names and values percent-encoded, in the given order, sent as
  // "application/x-www-form-urlencoded".
  static HttpContent Form(const std::vector<std::pair<std::string, std::string>>& fields);
  // Any bytes with the given content type. Throws std::invalid_argument when the type holds CR, LF or NUL.
  static HttpContent Bytes(std::string bytes, std::string contentType);

  std::string_view Data() const noexcept { return *bytes_; }
  std::size_t Size() const noexcept { return bytes_->size(); }
  const std::string& ContentType() const noexcept { return contentType_; }

 private:
  HttpContent(std::string bytes, std::string contentType);

  std::shared_ptr<const std::string> bytes_;
  std::string contentType_;
};

}  // namespace morvantel::platform::http
