#pragma once
// A compiled PCRE2 regular expression (8-bit, UTF and UCP always on: "\w", "\d", "\b" and case-insensitive
// matching follow Unicode). Compiled once, at construction (JIT-compiled where available); matching is const
// and thread-safe (each call has its own match data), so one Regex may be shared by threads. Move-only.
//
// Subjects that are not valid UTF-8 (terminal output, file names) are accepted as they are: the pattern is
// compiled with PCRE2_MATCH_INVALID_UTF, so an ill-formed sequence is never matched by anything, a match
// never spans one, and every offset refers to the subject's own bytes. Nothing is copied or repaired here;
// repair where the bytes become text (Text/Utf8.h).
//
// `$` matches at the very end and before a final "\n" (PCRE2's default). "." does not match "\n".

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::platform::text {

// A pattern that does not compile; the message has the pattern, the offset and PCRE2's text.
class RegexError : public MorvantelError {
 public:
  using MorvantelError::MorvantelError;
};

enum class RegexOptions : unsigned {
  None = 0,
  IgnoreCase = 1u << 0,  // PCRE2_CASELESS (Unicode case folding with UCP)
  Multiline = 1u << 1,   // PCRE2_MULTILINE: ^ and $ at every line
  DotAll = 1u << 2,      // PCRE2_DOTALL: "." matches "\n" too
};
constexpr RegexOptions operator|(RegexOptions a, RegexOptions b) noexcept {
  return static_cast<RegexOptions>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool HasOption(RegexOptions set, RegexOptions option) noexcept {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(option)) != 0;
}

// One match: views into the subject, so valid while the subject and the Regex live.
class RegexMatch {
 public:
  // Group 0 is the whole match. An unknown index or a group that took no part gives "".
  std::string_view Group(std::size_t index) const noexcept;
  // A named group ("(?<host>...)"); an unknown name or a group that took no part gives "".
  std::string_view Group(std::string_view name) const noexcept;
  // Whether the group took part in the match (an empty participation counts).
  bool Matched(std::size_t index) const noexcept;
  bool Matched(std::string_view name) const noexcept;
  // The group, or nothing when it took no part (or does not exist).
  std::optional<std::string_view> TryGroup(std::size_t index) const noexcept;
  std::optional<std::string_view> TryGroup(std::string_view name) const noexcept;

  std::size_t GroupCount() const noexcept { return offsets_.size() / 2; }  // including group 0
  std::size_t Position() const noexcept { return offsets_[0]; }            // byte offset of the match
  std::size_t Length() const noexcept { return offsets_[1] > offsets_[0] ? offsets_[1] - offsets_[0] : 0; }
  std::string_view Value() const noexcept { return Group(0); }

 private:
  friend class Regex;
  RegexMatch(const void* code, std::string_view subject, std::vector<std::size_t> offsets) noexcept
      : code_(code), subject_(subject), offsets_(std::move(offsets)) {}
  std::optional<std::size_t> NumberOf(std::string_view name) const noexcept;
  const void* code_;  // the compiled pattern (pcre2_code), for group names; owned by the Regex
  std::string_view subject_;
  std::vector<std::size_t> offsets_;  // start, end per group; unset groups hold npos
};

class Regex {
 public:
  // Throws RegexError when the pattern does not compile.
  explicit Regex(std::string_view pattern, RegexOptions options = RegexOptions::None);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  const std::string& Pattern() const noexcept;
  RegexOptions Options() const noexcept;
  // Number of capture groups, not counting group 0.
  std::size_t CaptureCount() const noexcept;
  // The number of a named group, or nothing.
  std::optional<std::size_t> GroupNumber(std::string_view name) const noexcept;

  // The first match at or after byte `start` (which should be at a character boundary).
  std::optional<RegexMatch> Search(std::string_view subject, std::size_t start = 0) const;
  // A match of the whole subject (anchored at both ends).
  std::optional<RegexMatch> FullMatch(std::string_view subject) const;
  bool IsMatch(std::string_view subject) const;
  // Every non-overlapping match, left to right (an empty match never repeats at one position).
  std::vector<RegexMatch> SearchAll(std::string_view subject) const;

  // Replaces every match. In `replacement`, "$n" / "${n}" insert group n, "${name}" a named group, "$$" a
  // dollar; an unset group inserts nothing. Throws RegexError for a bad replacement ("$9" with fewer groups).
  std::string ReplaceAll(std::string_view subject, std::string_view replacement) const;
  // Replaces every match with what `evaluator` returns for it.
  std::string ReplaceAll(std::string_view subject,
                         const std::function<std::string(const RegexMatch&)>& evaluator) const;

 private:
  friend class RegexMatch;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvantel::platform::text
