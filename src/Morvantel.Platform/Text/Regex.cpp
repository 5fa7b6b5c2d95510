/*
 * Wraps PCRE2's 8-bit API in Regex, whose Impl owns the compiled code together with the pattern
 * text, its options and its capture count. MatchAt runs one match and turns the output vector into
 * a RegexMatch: a list of offsets, with npos for groups that took no part. ForEachMatch walks
 * every non-overlapping match by the Perl rule for empty matches, and it drives SearchAll and both
 * ReplaceAll overloads. A replacement text is parsed once into alternating literal and group parts
 * before any matching.
 */
#include "Morvantel.Platform/Text/Regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <new>

#include <fmt/format.h>

namespace morvantel::platform::text {
namespace {

// A negative return (an unknown code, or a buffer too small) falls back to the bare number.
std::string ErrorText(int errorCode) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(errorCode, buffer, sizeof buffer) < 0)
    return fmt::format("error {}", errorCode);
  return std::string(reinterpret_cast<const char*>(buffer));
}

// PCRE2 wants a NUL-terminated name, so it is copied into a local buffer (128 bytes plus the NUL
// fit in 130); longer or empty names, and any negative PCRE2 result, give none.
std::optional<std::size_t> NumberFromName(const pcre2_code* code, std::string_view name) noexcept {
  if (code == nullptr || name.empty() || name.size() > 128) return std::nullopt;
  char buffer[130];
  name.copy(buffer, name.size());
  buffer[name.size()] = '\0';
  const int number = pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(buffer));
  if (number < 0) return std::nullopt;
  return static_cast<std::size_t>(number);
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};

// The byte offset after the character that starts at `position` (a lone byte of ill-formed input counts as
// one).
std::size_t NextCharacter(std::string_view subject, std::size_t position) {
  // Example: in "é!" (bytes C3 A9 21), position 0 steps to 1, skips the continuation byte A9 and
  // returns 2.
  ++position;
  while (position < subject.size() && (static_cast<unsigned char>(subject[position]) & 0xC0) == 0x80)
    ++position;
  return position;
}

// One piece of a parsed replacement text: literal text, or a group number.
struct ReplacementPart {
  std::string literal;
  std::optional<std::size_t> group;
};

}  // namespace

struct Regex::Impl {
  std::string pattern;
  RegexOptions options = RegexOptions::None;
  pcre2_code* code = nullptr;
  std::size_t captureCount = 0;

  ~Impl() { pcre2_code_free(code); }

  // A start past the end gives none without calling PCRE2; match data is created per call, sized
  // from the pattern, and freed on return.
  std::optional<RegexMatch> MatchAt(std::string_view subject, std::size_t start,
                                    std::uint32_t matchOptions) const {
    if (start > subject.size()) return std::nullopt;
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create_from_pattern(code, nullptr));
    if (data == nullptr) throw std::bad_alloc();
    const int result = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                                   matchOptions, data.get(), nullptr);
    if (result == PCRE2_ERROR_NOMATCH) return std::nullopt;
    // Any failure other than no match (such as a resource limit) throws, naming the pattern.
    if (result < 0) {
      throw RegexError(
          fmt::format("Matching the regular expression '{}' failed: {}", pattern, ErrorText(result)));
    }
    const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data.get());
    const std::size_t pairs = pcre2_get_ovector_count(data.get());
    // Example: "(a)|(b)" on "b" returns result 3, so all three pairs are copied and group 1, being
    // PCRE2_UNSET, stays npos.
    std::vector<std::size_t> offsets(2 * pairs, std::string_view::npos);
    // Pairs from `result` on took no part in the match.
    for (std::size_t i = 0; i < 2 * static_cast<std::size_t>(result) && i < offsets.size(); ++i) {
      offsets[i] = vector[i] == PCRE2_UNSET ? std::string_view::npos : static_cast<std::size_t>(vector[i]);
    }
    return RegexMatch(code, subject, std::move(offsets));
  }

  // Every non-overlapping match, left to right; `visit` gets each one.
  template <typename Visit>
  void ForEachMatch(std::string_view subject, Visit&& visit) const {
    // `position` never decreases, and each step either consumes text or switches to the anchored
    // non-empty retry, so the loop ends.
    std::size_t position = 0;
    std::uint32_t matchOptions = 0;
    while (position <= subject.size()) {
      std::optional<RegexMatch> match = MatchAt(subject, position, matchOptions);
      if (!match) {
        // Stop after a normal search fails, or after a failed retry at the very end of the
        // subject.
        if (matchOptions == 0 || position >= subject.size()) break;
        // No non-empty match here after an empty one: move one character on and search normally.
        position = NextCharacter(subject, position);
        matchOptions = 0;
        continue;
      }
      // Example: "x*" on "ab" visits empty matches at 0, 1 and 2; after each one, the anchored
      // non-empty retry fails and the search moves one character on.
      const std::size_t start = match->offsets_[0];
      std::size_t end = match->offsets_[1];
      if (end < position) end = position;  // \K can put the start after the end; never go backwards
      visit(*match);
      // After an empty match, first try a non-empty match at the same place (the Perl/PCRE2 rule).
      matchOptions = end == start ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
      position = end;
    }
  }

  // Parts alternate between literals and groups, starting with a literal: "a$1b" gives [{"a"},
  // {"", 1}, {"b"}].
  std::vector<ReplacementPart> ParseReplacement(std::string_view replacement) const {
    std::vector<ReplacementPart> parts(1);
    auto badReference = [&](std::string_view reference) {
      return RegexError(
          fmt::format("The replacement refers to a group '{}' that the regular expression '{}' lacks",
                      reference, pattern));
    };
    auto addGroup = [&](std::size_t number) {
      parts.push_back(ReplacementPart{{}, number});
      parts.emplace_back();
    };
    for (std::size_t i = 0; i < replacement.size(); ++i) {
      const char c = replacement[i];
      // A '$' at the very end stays literal.
      if (c != '$' || i + 1 == replacement.size()) {
        parts.back().literal.push_back(c);
        continue;
      }
      const char next = replacement[i + 1];
      if (next == '$') {
        parts.back().literal.push_back('$');
        ++i;
      } else if (next >= '0' && next <= '9') {
        // Digits are read while the number has not passed the capture count, so with two groups
        // "$12" throws rather than being read as $1 followed by "2"; the bound also stops
        // overflow. $0 is the whole match.
        std::size_t j = i + 1;
        std::size_t number = 0;
        while (j < replacement.size() && replacement[j] >= '0' && replacement[j] <= '9' &&
               number <= captureCount) {
          number = number * 10 + static_cast<std::size_t>(replacement[j] - '0');
          ++j;
        }
        if (number > captureCount) throw badReference(replacement.substr(i + 1, j - i - 1));
        addGroup(number);
        i = j - 1;
      } else if (next == '{') {
        const std::size_t close = replacement.find('}', i + 2);
        // "${" with no closing brace keeps the '$'; the '{' is then copied by the next iteration.
        if (close == std::string_view::npos) {
          parts.back().literal.push_back('$');
          continue;
        }
        const std::string_view reference = replacement.substr(i + 2, close - i - 2);
        std::optional<std::size_t> number;
        // All-digit references of up to six digits go through stoul; longer ones stay none and
        // throw. Anything else, including an empty "${}", is looked up as a name.
        if (!reference.empty() && reference.find_first_not_of("0123456789") == std::string_view::npos) {
          if (reference.size() <= 6) number = std::stoul(std::string(reference));
          if (number && *number > captureCount) number.reset();
        } else {
          number = NumberFromName(code, reference);
        }
        if (!number) throw badReference(reference);
        addGroup(*number);
        i = close;
      } else {
        parts.back().literal.push_back('$');  // "$" before anything else stands as it is
      }
    }
    return parts;
  }
};

// An unmatched group gives an empty view, as an empty match does; TryGroup tells the two apart.
std::string_view RegexMatch::Group(std::size_t index) const noexcept {
  if (!Matched(index)) return {};
  return subject_.substr(offsets_[2 * index], offsets_[2 * index + 1] - offsets_[2 * index]);
}

std::string_view RegexMatch::Group(std::string_view name) const noexcept {
  const auto number = NumberOf(name);
  return number ? Group(*number) : std::string_view();
}

bool RegexMatch::Matched(std::size_t index) const noexcept {
  // The start <= end check makes a group with reversed offsets (which \K can produce) count as
  // unmatched.
  return 2 * index + 1 < offsets_.size() && offsets_[2 * index] != std::string_view::npos &&
         offsets_[2 * index + 1] != std::string_view::npos && offsets_[2 * index] <= offsets_[2 * index + 1];
}

bool RegexMatch::Matched(std::string_view name) const noexcept {
  const auto number = NumberOf(name);
  return number && Matched(*number);
}

std::optional<std::string_view> RegexMatch::TryGroup(std::size_t index) const noexcept {
  if (!Matched(index)) return std::nullopt;
  return Group(index);
}

std::optional<std::string_view> RegexMatch::TryGroup(std::string_view name) const noexcept {
  const auto number = NumberOf(name);
  if (!number) return std::nullopt;
  return TryGroup(*number);
}

std::optional<std::size_t> RegexMatch::NumberOf(std::string_view name) const noexcept {
  return NumberFromName(static_cast<const pcre2_code*>(code_), name);
}

// The pattern and options are stored before compiling, so the error message and later accessors
// can use them.
Regex::Regex(std::string_view pattern, RegexOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->pattern = std::string(pattern);
  impl_->options = options;
  // MATCH_INVALID_UTF: subjects may hold ill-formed UTF-8 (see the header); it implies checking nothing.
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (HasOption(options, RegexOptions::IgnoreCase)) flags |= PCRE2_CASELESS;
  if (HasOption(options, RegexOptions::Multiline)) flags |= PCRE2_MULTILINE;
  if (HasOption(options, RegexOptions::DotAll)) flags |= PCRE2_DOTALL;
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &errorCode,
                              &errorOffset, nullptr);
  if (impl_->code == nullptr) {
    throw RegexError(fmt::format("Invalid regular expression '{}' at offset {}: {}", pattern, errorOffset,
                                 ErrorText(errorCode)));
  }
  // Where the JIT is unavailable (or refuses the pattern) the interpreter runs: same results, slower.
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
  std::uint32_t count = 0;
  // The count bounds the group numbers ParseReplacement accepts.
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &count);
  impl_->captureCount = count;
}

Regex::~Regex() = default;
// A moved-from Regex holds no Impl; its accessors dereference impl_, so it may only be assigned to
// or destroyed.
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

const std::string& Regex::Pattern() const noexcept {
  return impl_->pattern;
}
RegexOptions Regex::Options() const noexcept {
  return impl_->options;
}
std::size_t Regex::CaptureCount() const noexcept {
  return impl_->captureCount;
}

std::optional<std::size_t> Regex::GroupNumber(std::string_view name) const noexcept {
  return NumberFromName(impl_->code, name);
}

std::optional<RegexMatch> Regex::Search(std::string_view subject, std::size_t start) const {
  return impl_->MatchAt(subject, start, 0);
}

std::optional<RegexMatch> Regex::FullMatch(std::string_view subject) const {
  // Anchored at both ends, so the match must cover the whole subject.
  return impl_->MatchAt(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

bool Regex::IsMatch(std::string_view subject) const {
  return Search(subject).has_value();
}

std::vector<RegexMatch> Regex::SearchAll(std::string_view subject) const {
  std::vector<RegexMatch> matches;
  impl_->ForEachMatch(subject, [&](const RegexMatch& match) { matches.push_back(match); });
  return matches;
}

std::string Regex::ReplaceAll(std::string_view subject, std::string_view replacement) const {
  // Parsing comes first, so a bad group reference throws even when the subject has no match.
  const std::vector<ReplacementPart> parts = impl_->ParseReplacement(replacement);
  std::string out;
  out.reserve(subject.size());
  // `copied` is the end of the subject text already written. Example: "\d+" with "<$0>" on "a1b22"
  // gives "a<1>b<22>".
  std::size_t copied = 0;
  impl_->ForEachMatch(subject, [&](const RegexMatch& match) {
    if (match.Position() > copied) out.append(subject.substr(copied, match.Position() - copied));
    for (const auto& part : parts) {
      out.append(part.literal);
      if (part.group) out.append(match.Group(*part.group));
    }
    // max keeps `copied` from moving backwards when a match ends before text already written.
    copied = std::max(copied, match.Position() + match.Length());
  });
  out.append(subject.substr(copied));
  return out;
}

std::string Regex::ReplaceAll(std::string_view subject,
                              const std::function<std::string(const RegexMatch&)>& evaluator) const {
  std::string out;
  out.reserve(subject.size());
  std::size_t copied = 0;
  // The same walk as the text form, except that each match's replacement comes from `evaluator`;
  // anything it throws ends the call.
  impl_->ForEachMatch(subject, [&](const RegexMatch& match) {
    if (match.Position() > copied) out.append(subject.substr(copied, match.Position() - copied));
    out.append(evaluator(match));
    copied = std::max(copied, match.Position() + match.Length());
  });
  out.append(subject.substr(copied));
  return out;
}

}  // namespace morvantel::platform::text
