#pragma once
// The ordered JSON document model. A `JsonValue` is null, true/false, a number, a string, an array or an
// object. What it promises:
// - Objects keep their members in the order they were read or added, duplicates included; `Find` gives
//   the last occurrence of a name (the rule every reader of this project applies to duplicates).
// - Numbers keep their exact text as read (`0.1` stays `0.1`, `1.10` stays `1.10`, a 30-digit integer stays
//   exact); the writer emits that text unchanged. Numbers made in code get a canonical text.
// - Strings hold UTF-8 as read (the reader only accepts valid UTF-8); a string set in code may hold any
//   bytes, and the writer repairs invalid UTF-8 when it writes it.
// - A value owns its whole tree; copies are deep. Not thread-safe for concurrent mutation; a value that
//   no one mutates may be read from many threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace morvantel::platform::json {

class JsonValue;
struct JsonMember;

enum class JsonKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// The text of a JSON number, exactly as it appeared in a document or as made by `JsonValue::Integer`.
struct JsonNumber {
  std::string Text;
  bool operator==(const JsonNumber&) const = default;
};

using JsonArray = std::vector<JsonValue>;

// An object's members in order. Duplicate names are kept; lookups take the last occurrence.
class JsonObject {
 public:
  JsonObject() = default;
  // Defined after JsonMember is complete: clang instantiates the vector's destructor as soon as a
  // constructor of JsonValue below needs it, where an implicit one would still see JsonMember incomplete.
  JsonObject(const JsonObject&);
  JsonObject(JsonObject&&) noexcept;
  JsonObject& operator=(const JsonObject&);
  JsonObject& operator=(JsonObject&&) noexcept;
  ~JsonObject();

  std::size_t Size() const noexcept;
  bool Empty() const noexcept;

  // The value of the last member with this exact name, or nullptr.
  const JsonValue* Find(std::string_view name) const noexcept;
  JsonValue* Find(std::string_view name) noexcept;
  bool Contains(std::string_view name) const noexcept { return Find(name) != nullptr; }

  // Appends a member (even when the name is already present).
  JsonValue& Add(std::string name, JsonValue value);
  // Replaces the value of the last member with this name in place (keeping its position), or appends.
  JsonValue& Set(std::string_view name, JsonValue value);
  // Removes every member with this name; answers how many were removed.
  std::size_t Remove(std::string_view name);

  std::vector<JsonMember>& Members() noexcept { return members_; }
  const std::vector<JsonMember>& Members() const noexcept { return members_; }
  std::vector<JsonMember>::const_iterator begin() const noexcept;
  std::vector<JsonMember>::const_iterator end() const noexcept;
  std::vector<JsonMember>::iterator begin() noexcept;
  std::vector<JsonMember>::iterator end() noexcept;

  // Member-wise, in order (so the same members in another order are not equal).
  bool operator==(const JsonObject& other) const;

 private:
  std::vector<JsonMember> members_;
};

class JsonValue {
 public:
  // Null.
  JsonValue() noexcept = default;
  JsonValue(std::nullptr_t) noexcept {}
  JsonValue(bool b) noexcept : v_(b) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(JsonArray a) : v_(std::move(a)) {}
  JsonValue(JsonObject o) : v_(std::move(o)) {}
  JsonValue(JsonNumber n) : v_(std::move(n)) {}

  static JsonValue Integer(std::int64_t i);
  static JsonValue Unsigned(std::uint64_t u);
  // The shortest text that reads back as the same double; non-finite values become null.
  static JsonValue Double(double d);
  // A number from its text. The text must be a valid JSON number (checked: otherwise JsonError).
  static JsonValue FromNumberText(std::string_view text);

  JsonKind Kind() const noexcept { return static_cast<JsonKind>(v_.index()); }
  bool IsNull() const noexcept { return Kind() == JsonKind::Null; }
  bool IsBool() const noexcept { return Kind() == JsonKind::Bool; }
  bool IsNumber() const noexcept { return Kind() == JsonKind::Number; }
  bool IsString() const noexcept { return Kind() == JsonKind::String; }
  bool IsArray() const noexcept { return Kind() == JsonKind::Array; }
  bool IsObject() const noexcept { return Kind() == JsonKind::Object; }

  // Accessors of the held kind; asking for another kind throws JsonError.
  bool AsBool() const;
  const std::string& NumberText() const;
  const std::string& AsString() const;
  std::string& AsString();
  const JsonArray& AsArray() const;
  JsonArray& AsArray();
  const JsonObject& AsObject() const;
  JsonObject& AsObject();

  // Pointers to the held kind, or nullptr.
  const std::string* IfString() const noexcept { return std::get_if<std::string>(&v_); }
  const JsonArray* IfArray() const noexcept { return std::get_if<JsonArray>(&v_); }
  JsonArray* IfArray() noexcept { return std::get_if<JsonArray>(&v_); }
  const JsonObject* IfObject() const noexcept { return std::get_if<JsonObject>(&v_); }
  JsonObject* IfObject() noexcept { return std::get_if<JsonObject>(&v_); }

  // The number as a signed 64-bit integer when its text is a JSON integer (no fraction, no exponent)
  // within range; `-0` gives 0. Anything else (another kind, `2.0`, `1e2`, out of range) gives nothing.
  std::optional<std::int64_t> TryGetInt64() const noexcept;

  // Structural equality; numbers compare by their text, objects member by member in order.
  bool operator==(const JsonValue& other) const;

 private:
  // Order matches JsonKind.
  std::variant<std::monostate, bool, JsonNumber, std::string, JsonArray, JsonObject> v_;
};

struct JsonMember {
  std::string Name;
  JsonValue Value;
  bool operator==(const JsonMember&) const = default;
};

inline JsonObject::JsonObject(const JsonObject&) = default;
inline JsonObject::JsonObject(JsonObject&&) noexcept = default;
inline JsonObject& JsonObject::operator=(const JsonObject&) = default;
inline JsonObject& JsonObject::operator=(JsonObject&&) noexcept = default;
inline JsonObject::~JsonObject() = default;

inline std::size_t JsonObject::Size() const noexcept {
  return members_.size();
}
inline bool JsonObject::Empty() const noexcept {
  return members_.empty();
}
inline std::vector<JsonMember>::const_iterator JsonObject::begin() const noexcept {
  return members_.begin();
}
inline std::vector<JsonMember>::const_iterator JsonObject::end() const noexcept {
  return members_.end();
}
inline std::vector<JsonMember>::iterator JsonObject::begin() noexcept {
  return members_.begin();
}
inline std::vector<JsonMember>::iterator JsonObject::end() noexcept {
  return members_.end();
}

// The name of a kind for error texts ("null", "a number", ...).
std::string_view DescribeKind(JsonKind kind) noexcept;

// True when `text` is a JSON number that is an integer literal: `-?(0|[1-9][0-9]*)`.
bool IsJsonIntegerText(std::string_view text) noexcept;

}  // namespace morvantel::platform::json
