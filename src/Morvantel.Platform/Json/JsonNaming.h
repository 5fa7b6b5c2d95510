#pragma once
// The member naming rule of the JSON contracts: lower-case snake case from a
// declared PascalCase name, character by character:
// 1. An upper-case letter is written in lower case, with `_` before it when the character before was a
//    lower-case letter or a digit, or was an upper-case letter while the next one is lower case (the last
//    capital of a run starts a word); never at the start.
// 2. Lower-case letters and digits are copied (`_` first when they follow inner spaces).
// 3. Spaces at the start and end are dropped; a run of spaces between words becomes one `_`.
// 4. Any other character is copied unchanged and restarts the rule (no `_` right after it).
// Examples: AgentId → agent_id, Auth0Domain → auth0_domain, Base64Data → base64_data,
// PrHeadRef → pr_head_ref, GitHubUsername → git_hub_username, IOStream → io_stream.
// Letters are ASCII letters; any other byte (UTF-8 included) falls under rule 4.
// `constexpr`, so contracts compute their names when the program is built.

#include <cstddef>
#include <string>
#include <string_view>

namespace morvantel::platform::json {

// Writes the snake-case form of `declared` into `out` (room for `capacity` bytes); answers its length,
// or `capacity + 1` when it does not fit.
constexpr std::size_t SnakeCaseLowerInto(std::string_view declared, char* out, std::size_t capacity) {
  enum class State { NotStarted, Upper, LowerOrDigit, Space };
  State state = State::NotStarted;
  std::size_t n = 0;
  auto put = [&](char c) {
    if (n < capacity) out[n] = c;
    ++n;
  };
  const auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto isLower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < declared.size(); ++i) {
    const char c = declared[i];
    if (isUpper(c)) {
      if (state == State::LowerOrDigit || state == State::Space) {
        put('_');
      } else if (state == State::Upper && i + 1 < declared.size() && isLower(declared[i + 1])) {
        put('_');
      }
      put(static_cast<char>(c - 'A' + 'a'));
      state = State::Upper;
    } else if (isLower(c) || isDigit(c)) {
      if (state == State::Space) put('_');
      put(c);
      state = State::LowerOrDigit;
    } else if (c == ' ') {
      if (state != State::NotStarted) state = State::Space;
    } else {
      put(c);
      state = State::NotStarted;
    }
  }
  return n <= capacity ? n : capacity + 1;
}

inline std::string SnakeCaseLower(std::string_view declared) {
  std::string out(declared.size() * 2, '\0');
  out.resize(SnakeCaseLowerInto(declared, out.data(), out.size()));
  return out;
}

}  // namespace morvantel::platform::json
