#pragma once
// JSON writers: compact (no spaces, no line breaks, no final line break) and indented (two spaces per
// level, `"name": value`, one member or element per line, `{}`/`[]` for empty containers, no final line
// break). What they promise:
// - The output is always valid JSON text in UTF-8. Strings are escaped (`"`, `\`, and every control
//   character below U+0020; `\b \f \n \r \t` in short form, the rest as `\u00XX`); everything else is
//   written as UTF-8. A string holding invalid UTF-8 is repaired (each maximal ill-formed subpart becomes
//   U+FFFD, Text/Utf8.h) instead of failing: text that came from bytes can always be written.
// - Numbers of a `JsonValue` are written with their exact text; member order is kept.
// - The writer appends to a caller's string and never clears it. It does not check that the calls form
//   a well-nested document beyond an invariant on closing brackets; the contract engine and
//   `WriteJson` always do.
// Not thread-safe: one writer per output.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Morvantel.Platform/Json/JsonValue.h"

namespace morvantel::platform::json {

enum class JsonLayout : std::uint8_t { Compact, Indented };

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, JsonLayout layout = JsonLayout::Compact)
      : out_(out), layout_(layout) {}

  JsonLayout Layout() const noexcept { return layout_; }
  std::string& Output() noexcept { return out_; }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();

  // A member name inside an object; the next call writes its value.
  void Key(std::string_view name);
  // A member name given already quoted and escaped (`"agent_id"`, no colon): the contract engine's
  // names, encoded once. Trusted: not checked.
  void EncodedKey(std::string_view quotedName);

  void Null();
  void Bool(bool b);
  void Int64(std::int64_t i);
  void UInt64(std::uint64_t u);
  // A number given as JSON number text. Trusted: the caller guarantees the grammar.
  void NumberText(std::string_view text);
  void String(std::string_view utf8);
  // A string holding the standard Base64 of `bytes`, encoded straight into the output: Base64 needs no
  // escaping, so no intermediate text is made.
  void Base64String(std::string_view bytes);
  void Value(const JsonValue& value);

 private:
  struct Level {
    bool IsObject;
    bool HasItems;
  };
  void BeforeValue();
  void BeforeKey();
  void NewLine(std::size_t depth);
  void Close(char bracket);

  // The open containers: the first 64 levels live inline (no allocation per document), deeper ones in
  // `deeper_`.
  Level& Top() noexcept { return depth_ <= kInline ? inline_[depth_ - 1] : deeper_[depth_ - kInline - 1]; }
  void Push(Level level);
  void Pop() noexcept;

  static constexpr std::size_t kInline = 64;
  std::string& out_;
  JsonLayout layout_;
  bool afterKey_ = false;
  std::size_t depth_ = 0;
  Level inline_[kInline]{};
  std::vector<Level> deeper_;
};

// The whole value as JSON text.
std::string WriteJson(const JsonValue& value, JsonLayout layout = JsonLayout::Compact);

// Appends `utf8` as a quoted, escaped JSON string, repairing invalid UTF-8.
void AppendJsonString(std::string& out, std::string_view utf8);

// The bytes `AppendJsonString` needs for `utf8`, exact when nothing in it needs escaping or repair.
inline std::size_t JsonStringSizeHint(std::string_view utf8) noexcept {
  return utf8.size() + 2;
}

}  // namespace morvantel::platform::json
