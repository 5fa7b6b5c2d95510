/*
 * Headers are kept as an ordered list of fields in which duplicates are allowed and names are
 * matched with ASCII case folding. Add, Set and the list constructor all run Check, so no stored
 * name is outside the token characters and no stored value holds CR, LF or NUL. Get returns the
 * first match, GetAll every match in order.
 */
#include "Morvantel.Platform/Http/HttpHeaders.h"

#include <algorithm>
#include <stdexcept>

namespace morvantel::platform::http {

namespace {

char LowerAscii(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The token characters of RFC 7230: letters, digits and the 15 listed symbols; a space, ":" or a
// non-ASCII byte fails.
bool IsTokenChar(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The value error names the header but never quotes its value, which may be a secret.
void Check(std::string_view name, std::string_view value) {
  if (!IsValidHeaderName(name)) throw std::invalid_argument("An HTTP header name is not a valid token.");
  if (!IsValidHeaderValue(value))
    throw std::invalid_argument("The value of the HTTP header '" + std::string(name) +
                                "' holds a line break or a NUL character.");
}

}  // namespace

// Lengths are compared first, then bytes with ASCII letters folded; a non-ASCII byte must match
// exactly.
bool HeaderNameEquals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

bool IsValidHeaderName(std::string_view name) noexcept {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

bool IsValidHeaderValue(std::string_view value) noexcept {
  // The view has length 3 so that NUL is one of the characters searched; a plain literal would end
  // before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Goes through Add, so repeated names are kept as separate fields and each field is checked.
HttpHeaders::HttpHeaders(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [name, value] : fields) Add(name, value);
}

void HttpHeaders::Add(std::string_view name, std::string_view value) {
  Check(name, value);
  fields_.push_back({std::string(name), std::string(value)});
}

// Replaces the first match in place with the new spelling and drops later matches. [Accept:a, X:1,
// accept:b] with Set("ACCEPT","c") becomes [ACCEPT:c, X:1]. With no match, the field is appended.
void HttpHeaders::Set(std::string_view name, std::string_view value) {
  Check(name, value);
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const HttpHeader& field) { return HeaderNameEquals(field.Name, name); });
  if (first == fields_.end()) {
    fields_.push_back({std::string(name), std::string(value)});
    return;
  }
  first->Name = std::string(name);
  first->Value = std::string(value);
  fields_.erase(std::remove_if(std::next(first), fields_.end(),
                               [&](const HttpHeader& field) { return HeaderNameEquals(field.Name, name); }),
                fields_.end());
}

// Returns how many fields were removed; 0 when none matched.
std::size_t HttpHeaders::Remove(std::string_view name) {
  auto before = fields_.size();
  std::erase_if(fields_, [&](const HttpHeader& field) { return HeaderNameEquals(field.Name, name); });
  return before - fields_.size();
}

std::optional<std::string> HttpHeaders::Get(std::string_view name) const {
  for (const auto& field : fields_)
    if (HeaderNameEquals(field.Name, name)) return field.Value;
  return std::nullopt;
}

std::vector<std::string> HttpHeaders::GetAll(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& field : fields_)
    if (HeaderNameEquals(field.Name, name)) values.push_back(field.Value);
  return values;
}

bool HttpHeaders::Contains(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const HttpHeader& field) { return HeaderNameEquals(field.Name, name); });
}

}  // namespace morvantel::platform::http
