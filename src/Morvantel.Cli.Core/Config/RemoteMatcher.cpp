#include "Morvantel.Cli.Core/Config/RemoteMatcher.h"

#include <cstdint>
#include <vector>

#include <locale.h>
#include <wctype.h>

namespace morvantel::core {
namespace {

using platform::text::Regex;

// Bytes that are not well-formed UTF-8 get values above the Unicode range, so they only ever equal
// themselves.
constexpr char32_t IllFormedBase = 0x80000000u;

std::vector<char32_t> DecodeCodePoints(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80                    ? 1
                         : lead >= 0xC2 && lead <= 0xDF ? 2
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                        : 0;
    char32_t value = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    bool ok = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; ok && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      ok = (next & 0xC0) == 0x80;
      value = (value << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are ill-formed too.
    if (ok && ((length == 3 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) ||
               (length == 4 && (value < 0x10000 || value > 0x10FFFF)))) {
      ok = false;
    }
    if (ok) {
      out.push_back(value);
      i += length;
    } else {
      out.push_back(IllFormedBase | lead);
      ++i;
    }
  }
  return out;
}

char32_t FoldCase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  if (c > 0x10FFFF) return c;
  // The C.UTF-8 locale carries the Unicode case tables and, unlike the global locale, never changes under us.
  static const locale_t unicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (unicode == static_cast<locale_t>(nullptr)) return c;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), unicode));
}

}  // namespace

const Regex& RemoteMatcher::SshRemoteRegex() {
  static const Regex regex(R"(^git@(?<host>[\w.-]+):(?<path>.+)$)");
  return regex;
}

// User information stops at the first "/", so "https://host/@scope/pkg" keeps "host" as its host.
const Regex& RemoteMatcher::SshProtoRemoteRegex() {
  static const Regex regex(R"(^ssh://(?:[^@/]+@)?(?<host>[\w.-]+)/(?<path>.+)$)");
  return regex;
}

const Regex& RemoteMatcher::HttpsRemoteRegex() {
  static const Regex regex(R"(^https?://(?:[^@/]+@)?(?<host>[\w.-]+)/(?<path>.+)$)");
  return regex;
}

std::optional<std::string> RemoteMatcher::NormalizeRemoteUrl(std::string_view url) {
  // Blank text needs no test of its own: every form starts with a letter.
  for (const Regex* regex : {&SshRemoteRegex(), &SshProtoRemoteRegex(), &HttpsRemoteRegex()}) {
    // Search, not FullMatch: "$" must also match before one final line feed, as git output ends.
    if (auto match = regex->Search(url)) {
      std::string normal(match->Group("host"));
      normal += '/';
      normal += StripGitSuffix(match->Group("path"));
      return normal;
    }
  }
  return std::nullopt;
}

std::string RemoteMatcher::StripGitSuffix(std::string_view path) {
  constexpr std::string_view suffix = ".git";
  if (path.size() < suffix.size()) return std::string(path);
  const std::string_view tail = path.substr(path.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    const char c = tail[i] >= 'A' && tail[i] <= 'Z' ? static_cast<char>(tail[i] - 'A' + 'a') : tail[i];
    if (c != suffix[i]) return std::string(path);
  }
  return std::string(path.substr(0, path.size() - suffix.size()));
}

std::optional<std::string> RemoteMatcher::FindMatchingProfile(const ProfileMap* profiles,
                                                              std::span<const std::string> remotes) {
  std::vector<std::string> normalized;
  for (const auto& remote : remotes) {
    if (auto normal = NormalizeRemoteUrl(remote)) normalized.push_back(std::move(*normal));
  }
  if (normalized.empty() || profiles == nullptr) return std::nullopt;

  std::vector<std::string> matches;
  for (const auto& [name, profile] : profiles->Entries) {
    if (!profile || !profile->Remotes()) continue;
    bool matched = false;
    for (const auto& pattern : *profile->Remotes()) {
      if (!pattern) continue;
      for (const auto& remote : normalized) {
        if (GlobMatch(remote, *pattern)) {
          matched = true;
          break;
        }
      }
      if (matched) break;
    }
    if (matched) matches.push_back(name);
  }
  if (matches.empty()) return std::nullopt;
  if (matches.size() == 1) return matches.front();
  std::string message = "Multiple profiles match this repo's remotes: ";
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (i > 0) message += ", ";
    message += matches[i];
  }
  message += ". Add a .morvantel.json to the repo to disambiguate.";
  throw InvalidOperationError(message);
}

bool RemoteMatcher::GlobMatch(std::string_view input, std::string_view pattern) {
  const std::vector<char32_t> text = DecodeCodePoints(input);
  const std::vector<char32_t> glob = DecodeCodePoints(pattern);
  // matched[j]: the pattern read so far matches the first j characters of the input. Linear in each
  // dimension, so a pattern full of "*" cannot make it backtrack.
  std::vector<char> matched(text.size() + 1, 0);
  std::vector<char> next(text.size() + 1, 0);
  matched[0] = 1;
  for (const char32_t p : glob) {
    if (p == U'*') {
      next[0] = matched[0];
      for (std::size_t j = 1; j <= text.size(); ++j)
        next[j] = matched[j] || (next[j - 1] && text[j - 1] != U'/');
    } else {
      const char32_t folded = FoldCase(p);
      next[0] = 0;
      for (std::size_t j = 1; j <= text.size(); ++j)
        next[j] = matched[j - 1] && FoldCase(text[j - 1]) == folded;
    }
    matched.swap(next);
  }
  return matched[text.size()] != 0;
}

}  // namespace morvantel::core
