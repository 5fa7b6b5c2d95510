#include "Morvantel.Platform/Text/UrlCredentials.h"

namespace morvantel::platform::text {

namespace {

bool IsSchemeChar(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Where an authority ends in running text: its own delimiters, and what ends a URL written into prose.
bool EndsAuthority(char c) noexcept {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\'' ||
         c == '"' || c == '<' || c == '>' || c == '`';
}

}  // namespace

std::string RemoveUrlCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t search = 0;
  while (true) {
    const std::size_t separator = text.find("://", search);
    if (separator == std::string_view::npos) break;
    std::size_t schemeStart = separator;
    while (schemeStart > 0 && IsSchemeChar(text[schemeStart - 1])) --schemeStart;
    const std::size_t authorityStart = separator + 3;
    std::size_t authorityEnd = authorityStart;
    while (authorityEnd < text.size() && !EndsAuthority(text[authorityEnd])) ++authorityEnd;
    search = authorityEnd > authorityStart ? authorityEnd : authorityStart;
    if (schemeStart == separator) continue;  // "://" without a scheme is no URL
    // The last "@": a password may hold an unescaped "@" of its own.
    const std::size_t at = text.substr(authorityStart, authorityEnd - authorityStart).rfind('@');
    if (at == std::string_view::npos) continue;
    out.append(text.substr(copied, authorityStart - copied));
    out += "***";
    copied = authorityStart + at;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace morvantel::platform::text
