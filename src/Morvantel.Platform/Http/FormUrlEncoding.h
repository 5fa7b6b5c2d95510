#pragma once
// Percent-encoding for form bodies and URL parts: only the unreserved characters of RFC 3986 (A-Z a-z 0-9 - .
// _ ~) stay as they are, so a token holding "+", "/", "=" or "&" arrives exactly as it was.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvantel::platform::http {

// Every byte outside the unreserved set becomes "%XX" with upper-case hex digits (a space becomes "%20").
std::string PercentEncode(std::string_view bytes);

// "name=value&name=value" in the given order, names and values percent-encoded.
std::string FormUrlEncode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace morvantel::platform::http
