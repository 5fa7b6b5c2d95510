#pragma once
// The one percent-encoder of the daemon, for URL parts (path segments, query values, tokens) and form bodies
// alike: only the unreserved characters of RFC 3986 (A-Z a-z 0-9 - . _ ~) stay as they are, so a token
// holding "+", "/", "=" or "&" arrives exactly as it was and can never change the structure it is put in.
// A space becomes "%20" (never "+"), which form readers take as well.

#include <string>
#include <string_view>

namespace morvantel::platform::text {

// Every byte outside the unreserved set becomes "%XX" with upper-case hex digits.
std::string PercentEncode(std::string_view bytes);
void AppendPercentEncoded(std::string& out, std::string_view bytes);

}  // namespace morvantel::platform::text
