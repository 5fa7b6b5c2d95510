#include "Morvantel.Cli.Daemon/Agents/TerminalText.h"

#include <vector>

#include "Morvantel.Platform/Text/Utf16.h"
#include "Morvantel.Platform/Text/Utf8.h"

namespace morvantel::daemon {

namespace {

constexpr char kEscape = '\x1B';
constexpr char kBell = '\x07';

bool IsDigitOrSemicolon(char c) noexcept {
  return (c >= '0' && c <= '9') || c == ';';
}

bool IsAsciiLetter(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsTrimmedSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Where a "CSI" alternative starting at `at` (the escape) ends, one past its last byte, or 0 when neither
// matches: the letter form first, then the form with an optional "?" ending in h, l or m.
std::size_t MatchCsi(std::string_view text, std::size_t at) {
  std::size_t i = at + 2;
  while (i < text.size() && IsDigitOrSemicolon(text[i])) ++i;
  if (i < text.size() && IsAsciiLetter(text[i])) return i + 1;
  if (at + 2 < text.size() && text[at + 2] == '?') {
    i = at + 3;
    while (i < text.size() && IsDigitOrSemicolon(text[i])) ++i;
    if (i < text.size() && (text[i] == 'h' || text[i] == 'l' || text[i] == 'm')) return i + 1;
  }
  return 0;
}

}  // namespace

std::string StripAnsiEscapes(std::string_view text) {
  // The next BEL at or after each position, and the next line feed, found once from the right: the OSC
  // alternative matches up to the next BEL unless a line feed comes first.
  const std::size_t none = text.size();
  std::vector<std::size_t> nextBell(text.size() + 1, none);
  std::vector<std::size_t> nextLineFeed(text.size() + 1, none);
  for (std::size_t i = text.size(); i-- > 0;) {
    nextBell[i] = text[i] == kBell ? i : nextBell[i + 1];
    nextLineFeed[i] = text[i] == '\n' ? i : nextLineFeed[i + 1];
  }

  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != kEscape || i + 1 >= text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    const char kind = text[i + 1];
    std::size_t end = 0;
    if (kind == '[') {
      end = MatchCsi(text, i);
    } else if (kind == ']') {
      const std::size_t bell = nextBell[i + 2];
      if (bell != none && bell < nextLineFeed[i + 2]) end = bell + 1;
    } else if ((kind == '(' || kind == ')') && i + 2 < text.size()) {
      const char set = text[i + 2];
      if (set == 'A' || set == 'B' || set == '0' || set == '1' || set == '2') end = i + 3;
    }
    if (end == 0) {
      out.push_back(text[i++]);
    } else {
      i = end;
    }
  }
  return out;
}

std::string TerminalTextOf(std::string_view bytes) {
  const std::string stripped = StripAnsiEscapes(platform::text::RepairUtf8(bytes));
  std::string_view text = stripped;
  while (!text.empty() && IsTrimmedSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsTrimmedSpace(text.back())) text.remove_suffix(1);
  return std::string(platform::text::Utf16Suffix(text, kTerminalTextMaxUnits));
}

std::string ExtractTerminalText(const TerminalOutputBuffer& buffer) {
  const auto chunks = buffer.GetAll();
  if (chunks.empty()) return {};
  std::string joined;
  for (const auto& chunk : chunks) joined.append(chunk.Chars());
  return TerminalTextOf(joined);
}

}  // namespace morvantel::daemon
