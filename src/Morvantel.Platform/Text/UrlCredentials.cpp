#include "Morvantel.Platform/Text/UrlCredentials.h"

#include <algorithm>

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

// Where a URL ends in running text.
bool EndsUrlInText(char c) noexcept {
  return static_cast<unsigned char>(c) <= ' ' || c == '\x7F' || c == '\'' || c == '"' || c == '<' ||
         c == '>' || c == '`';
}

void AppendMaskedPairs(std::string& out, std::string_view pairs) {
  std::size_t start = 0;
  while (start <= pairs.size()) {
    const std::size_t end = std::min(pairs.find('&', start), pairs.size());
    const std::string_view pair = pairs.substr(start, end - start);
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos) {
      out.append(pair.substr(0, equals + 1));
      if (equals + 1 < pair.size()) out += "***";
    } else if (!pair.empty()) {
      out += "***";
    }
    if (end < pairs.size()) out += '&';
    start = end + 1;
  }
}

}  // namespace

void AppendMaskedQuery(std::string& out, std::string_view queryAndFragment) {
  std::string_view rest = queryAndFragment;
  if (!rest.empty() && rest.front() == '?') {
    const std::size_t hash = rest.find('#');
    out += '?';
    AppendMaskedPairs(out,
                      rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
    rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
  }
  if (!rest.empty() && rest.front() == '#') {
    out += '#';
    AppendMaskedPairs(out, rest.substr(1));
  }
}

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
    if (at != std::string_view::npos) {
      out.append(text.substr(copied, authorityStart - copied));
      out += "***";
      copied = authorityStart + at;
    }
    std::size_t urlEnd = authorityEnd;
    while (urlEnd < text.size() && !EndsUrlInText(text[urlEnd])) ++urlEnd;
    const std::size_t query = text.substr(0, urlEnd).find_first_of("?#", authorityEnd);
    if (query == std::string_view::npos) continue;
    out.append(text.substr(copied, query - copied));
    AppendMaskedQuery(out, text.substr(query, urlEnd - query));
    copied = urlEnd;
    search = urlEnd;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace morvantel::platform::text
