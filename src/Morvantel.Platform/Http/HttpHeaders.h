#pragma once
// An ordered list of HTTP header fields with case-insensitive lookup by name. A name must be an HTTP token
// and a value may not hold CR, LF or NUL, so no field can smuggle another one into a request.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvantel::platform::http {

struct HttpHeader {
  std::string Name;
  std::string Value;
};

// ASCII case-insensitive comparison, as header names compare.
bool HeaderNameEquals(std::string_view a, std::string_view b) noexcept;

// True when `name` is a non-empty HTTP token (RFC 9110 tchar only).
bool IsValidHeaderName(std::string_view name) noexcept;

// True when `value` holds no CR, LF or NUL.
bool IsValidHeaderValue(std::string_view value) noexcept;

class HttpHeaders {
 public:
  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

  // Appends a field; a name may appear more than once. Throws std::invalid_argument for a bad name or value;
  // the message names the header, never its value (it may be a token).
  void Add(std::string_view name, std::string_view value);
  // Replaces every field of that name with one field (at the place of the first one, else at the end).
  void Set(std::string_view name, std::string_view value);
  // Removes every field of that name and returns how many there were.
  std::size_t Remove(std::string_view name);

  // The first value of `name`, or none.
  std::optional<std::string> Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> GetAll(std::string_view name) const;
  bool Contains(std::string_view name) const;

  std::size_t Size() const noexcept { return fields_.size(); }
  bool Empty() const noexcept { return fields_.empty(); }
  std::vector<HttpHeader>::const_iterator begin() const noexcept { return fields_.begin(); }
  std::vector<HttpHeader>::const_iterator end() const noexcept { return fields_.end(); }

 private:
  std::vector<HttpHeader> fields_;
};

}  // namespace morvantel::platform::http
