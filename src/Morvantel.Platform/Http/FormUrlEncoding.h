#pragma once
// Form bodies ("application/x-www-form-urlencoded"), names and values through the one percent-encoder
// (text/PercentEncoding.h): a token holding "+", "/", "=" or "&" arrives exactly as it was.

#include <string>
#include <utility>
#include <vector>

namespace morvantel::platform::http {

// "name=value&name=value" in the given order, names and values percent-encoded.
std::string FormUrlEncode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace morvantel::platform::http
