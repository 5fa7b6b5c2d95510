/*
 * Implements the document model's checked accessors, number factories and object member
 * operations. Numbers are stored as text: the factories make it with std::to_chars, FromNumberText
 * admits only text that passes the JSON number grammar, and TryGetInt64 parses back only integer
 * literals. Object lookups scan from the end, so Find, Set and Contains act on the last member of
 * a name, while Remove drops every one. An accessor asked for the wrong kind ends in WrongKind,
 * which throws JsonError.
 */
#include "Morvantel.Platform/Json/JsonValue.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::platform::json {
namespace {

// Marked noreturn so each As... accessor can end with this call and needs no return after it; the
// text reads like "JSON value is null, not a string".
[[noreturn]] void WrongKind(JsonKind held, std::string_view wanted) {
  throw JsonError("JSON value is " + std::string(DescribeKind(held)) + ", not " + std::string(wanted));
}

bool IsDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumberText(std::string_view t) noexcept {
  // One cursor walks the text, and each optional part is entered only on its leading character;
  // the text is accepted only if the cursor stops exactly at its end. For "-0.5e+3" the steps take
  // '-', '0', ".5" and "e+3", ending at 7, the size.
  std::size_t i = 0;
  const std::size_t n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i >= n) return false;
  // A leading zero takes no further digits, so "01" stops after the '0', finds neither '.' nor
  // 'e', and fails the final check.
  if (t[i] == '0') {
    ++i;
  } else if (IsDigit(t[i])) {
    while (i < n && IsDigit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < n && t[i] == '.') {
    ++i;
    // A dot, like an exponent below, must be followed by at least one digit, so "1." and "1e" are
    // rejected.
    if (i >= n || !IsDigit(t[i])) return false;
    while (i < n && IsDigit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= n || !IsDigit(t[i])) return false;
    while (i < n && IsDigit(t[i])) ++i;
  }
  return i == n;
}

}  // namespace

std::string_view DescribeKind(JsonKind kind) noexcept {
  switch (kind) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Bool:
      return "true/false";
    case JsonKind::Number:
      return "a number";
    case JsonKind::String:
      return "a string";
    case JsonKind::Array:
      return "an array";
    case JsonKind::Object:
      return "an object";
  }
  return "unknown";
}

bool IsJsonIntegerText(std::string_view t) noexcept {
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size()) return false;
  // A zero may only stand alone, optionally after '-': "0" and "-0" pass, "007" fails.
  if (t[i] == '0') return i + 1 == t.size();
  for (; i < t.size(); ++i) {
    if (!IsDigit(t[i])) return false;
  }
  return true;
}

const JsonValue* JsonObject::Find(std::string_view name) const noexcept {
  // Scanning backwards makes the last of several same-named members win.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->Name == name) return &it->Value;
  }
  return nullptr;
}

JsonValue* JsonObject::Find(std::string_view name) noexcept {
  return const_cast<JsonValue*>(static_cast<const JsonObject*>(this)->Find(name));
}

JsonValue& JsonObject::Add(std::string name, JsonValue value) {
  members_.push_back(JsonMember{std::move(name), std::move(value)});
  return members_.back().Value;
}

// Only the last duplicate is replaced; earlier members with the same name stay as they were.
JsonValue& JsonObject::Set(std::string_view name, JsonValue value) {
  if (JsonValue* existing = Find(name)) {
    *existing = std::move(value);
    return *existing;
  }
  return Add(std::string(name), std::move(value));
}

std::size_t JsonObject::Remove(std::string_view name) {
  const auto before = members_.size();
  std::erase_if(members_, [&](const JsonMember& m) { return m.Name == name; });
  return before - members_.size();
}

bool JsonObject::operator==(const JsonObject& other) const {
  return members_ == other.members_;
}

JsonValue JsonValue::Integer(std::int64_t i) {
  // 24 bytes hold the longest int64 text, "-9223372036854775808" (20 characters).
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  return JsonValue(JsonNumber{std::string(buf, r.ptr)});
}

JsonValue JsonValue::Unsigned(std::uint64_t u) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  return JsonValue(JsonNumber{std::string(buf, r.ptr)});
}

JsonValue JsonValue::Double(double d) {
  // NaN and the infinities have no JSON form, so they become null instead of an error.
  if (!std::isfinite(d)) return JsonValue();
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string text(buf, r.ptr);
  // to_chars writes "1e+20"; JSON allows that form, and a bare "inf" cannot occur here.
  return JsonValue(JsonNumber{std::move(text)});
}

JsonValue JsonValue::FromNumberText(std::string_view text) {
  // Checked in full, so "1.", "01" or "+1" throw here and never reach the writer, which emits
  // number text unchecked.
  if (!IsJsonNumberText(text)) throw JsonError("Text is not a JSON number");
  return JsonValue(JsonNumber{std::string(text)});
}

bool JsonValue::AsBool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  WrongKind(Kind(), "true/false");
}

const std::string& JsonValue::NumberText() const {
  if (const JsonNumber* n = std::get_if<JsonNumber>(&v_)) return n->Text;
  WrongKind(Kind(), "a number");
}

const std::string& JsonValue::AsString() const {
  if (const std::string* s = std::get_if<std::string>(&v_)) return *s;
  WrongKind(Kind(), "a string");
}

std::string& JsonValue::AsString() {
  if (std::string* s = std::get_if<std::string>(&v_)) return *s;
  WrongKind(Kind(), "a string");
}

const JsonArray& JsonValue::AsArray() const {
  if (const JsonArray* a = std::get_if<JsonArray>(&v_)) return *a;
  WrongKind(Kind(), "an array");
}

JsonArray& JsonValue::AsArray() {
  if (JsonArray* a = std::get_if<JsonArray>(&v_)) return *a;
  WrongKind(Kind(), "an array");
}

const JsonObject& JsonValue::AsObject() const {
  if (const JsonObject* o = std::get_if<JsonObject>(&v_)) return *o;
  WrongKind(Kind(), "an object");
}

JsonObject& JsonValue::AsObject() {
  if (JsonObject* o = std::get_if<JsonObject>(&v_)) return *o;
  WrongKind(Kind(), "an object");
}

std::optional<std::int64_t> JsonValue::TryGetInt64() const noexcept {
  const JsonNumber* n = std::get_if<JsonNumber>(&v_);
  // Fractions and exponents are refused before parsing, so "2.0" and "1e2" give nothing even
  // though their values are whole.
  if (n == nullptr || !IsJsonIntegerText(n->Text)) return std::nullopt;
  std::int64_t value = 0;
  const char* first = n->Text.data();
  const char* last = first + n->Text.size();
  if (n->Text == "-0") return 0;
  auto r = std::from_chars(first, last, value);
  // from_chars reports "9223372036854775808" as out of range, and the end check refuses any text
  // left over.
  if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
  return value;
}

bool JsonValue::operator==(const JsonValue& other) const {
  // Comparing the variants makes values of different kinds unequal, and numbers compare as text,
  // so 1 and 1.0 differ.
  return v_ == other.v_;
}

}  // namespace morvantel::platform::json
