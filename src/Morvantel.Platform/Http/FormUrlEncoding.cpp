/*
 * Builds a form body as name=value pairs joined by "&", each name and value percent-encoded in
 * place into one string.
 */
#include "Morvantel.Platform/Http/FormUrlEncoding.h"

#include "Morvantel.Platform/Text/PercentEncoding.h"

namespace morvantel::platform::http {

std::string FormUrlEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // The "&" goes only between pairs; no fields give an empty string.
    if (!out.empty()) out += '&';
    text::AppendPercentEncoded(out, name);
    out += '=';
    text::AppendPercentEncoded(out, value);
  }
  return out;
}

}  // namespace morvantel::platform::http
