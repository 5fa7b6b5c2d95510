#include "Morvantel.Platform/Http/LogSafeUrl.h"

namespace morvantel::platform::http {

std::string LogSafeUrl(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  const std::size_t authorityStart = schemeEnd + 3;
  std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  // The last "@": a password may hold an unescaped "@" of its own.
  const std::size_t at = url.substr(authorityStart, authorityEnd - authorityStart).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string masked(url.substr(0, authorityStart));
  masked += "***";
  masked += url.substr(authorityStart + at);
  return masked;
}

}  // namespace morvantel::platform::http
