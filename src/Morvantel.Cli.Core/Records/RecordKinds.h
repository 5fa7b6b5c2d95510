#pragma once
// The C++ forms of the registry's value kinds, shared by every record family:
//   Text          text or null                      std::optional<std::string>
//   TextList      array/list of text, or null       std::optional<std::vector<Text>> (null items kept)
//   Int32List     array of 32-bit integers, or null std::optional<std::vector<std::int32_t>>
//   RecordList<T> list of reference records         std::optional<std::vector<std::optional<T>>>
//   DateTimeOffset, JsonValue (a raw JSON value)    from Platform/Json
// Every text, list and nested record member is nullable in C++, even where the contract calls it "never null":
// reading does not enforce that mark, so consumers must cope with null.
//
// Also the diagnostic text form of every record (`operator<<`, `ToDiagnosticString`): the type name and
// each member with its value; members that hold secrets (tokens, codes, code verifiers, device codes)
// print `***`.

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "Morvantel.Platform/Json/DateTimeOffset.h"
#include "Morvantel.Platform/Json/JsonContract.h"
#include "Morvantel.Platform/Json/JsonValue.h"

namespace morvantel::core {

using Text = std::optional<std::string>;
using TextList = std::optional<std::vector<Text>>;
using Int32List = std::optional<std::vector<std::int32_t>>;
template <class T>
using RecordList = std::optional<std::vector<std::optional<T>>>;
using DateTimeOffset = platform::json::DateTimeOffset;
using JsonValue = platform::json::JsonValue;

using platform::json::ToDiagnosticString;

// The text, or an empty view when it is null.
inline std::string_view TextOrEmpty(const Text& text) noexcept {
  return text ? std::string_view(*text) : std::string_view();
}

// True when the text is there and not empty.
inline bool NonEmpty(const Text& text) noexcept {
  return text && !text->empty();
}

template <class T>
requires platform::json::JsonRecord<T> || platform::json::JsonEnum<T> std::ostream& operator<<(
    std::ostream& os, const T& value) {
  return os << platform::json::ToDiagnosticString(value);
}

}  // namespace morvantel::core
