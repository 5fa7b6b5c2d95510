/*
 * Masks a URL by scanning its text: the authority follows "://", everything in it before its last
 * "@" becomes "***", host through path are copied, and the query and fragment go to
 * AppendMaskedQuery.
 */
#include "Morvantel.Platform/Http/LogSafeUrl.h"

#include "Morvantel.Platform/Text/UrlCredentials.h"

namespace morvantel::platform::http {

std::string LogSafeUrl(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  // Without "://" no authority can be found, so the text comes back unmasked.
  if (schemeEnd == std::string_view::npos) return std::string(url);
  const std::size_t authorityStart = schemeEnd + 3;
  std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  std::string masked(url.substr(0, authorityStart));
  // The last "@": a password may hold an unescaped "@" of its own.
  const std::size_t at = url.substr(authorityStart, authorityEnd - authorityStart).rfind('@');
  const std::size_t host = at == std::string_view::npos ? authorityStart : authorityStart + at;
  if (at != std::string_view::npos) masked += "***";
  const std::size_t query = url.find_first_of("?#", authorityEnd);
  masked += url.substr(host, (query == std::string_view::npos ? url.size() : query) - host);
  if (query != std::string_view::npos) text::AppendMaskedQuery(masked, url.substr(query));
  return masked;
}

}  // namespace morvantel::platform::http
