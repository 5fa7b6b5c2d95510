/*
 * Turns the X-macro registry into a static table of type entries in registration order. The same
 * macro sizes the table, fills it and collects member names, so all three stay in step. Lookup by
 * C++ type scans the table linearly, and member names are gathered into a sorted set that drops
 * repeats.
 */
#include "Morvantel.Cli.Core/Json/MorvantelJsonContext.h"

#include <algorithm>
#include <array>
#include <set>

namespace morvantel::core {
namespace {

using platform::json::JsonTypeCategory;
using platform::json::JsonTypeEntry;
using platform::json::SerializeErased;

template <class T>
JsonTypeEntry Entry(std::string_view name, JsonTypeCategory category) {
  // Each entry stores a pointer to SerializeErased<T>, which ties the entry's serializer to its
  // registered C++ type.
  return JsonTypeEntry{name, std::type_index(typeid(T)), category, &SerializeErased<T>};
}

#define MORVANTEL_JSON_ONE_(type, name, category) +1
// Expands to 0 followed by one +1 per registry line, so the array size matches the initializer
// below.
constexpr std::size_t kTypeCount = 0 MORVANTEL_JSON_REGISTRY(MORVANTEL_JSON_ONE_);
#undef MORVANTEL_JSON_ONE_

const std::array<JsonTypeEntry, kTypeCount>& Table() {
#define MORVANTEL_JSON_ENTRY_(type, name, category) Entry<type>(#name, JsonTypeCategory::category),
  // A function-local static, built on the first call with initialization that C++ makes
  // thread-safe; the trailing comma from the macro is allowed in a brace list.
  static const std::array<JsonTypeEntry, kTypeCount> table = {MORVANTEL_JSON_REGISTRY(MORVANTEL_JSON_ENTRY_)};
#undef MORVANTEL_JSON_ENTRY_
  return table;
}

template <class T>
struct RecordOf {
  using Type = T;
};
// Unwraps std::optional, so std::optional<RepoEntry> and NullableReviewLaunchInfo contribute their
// record's members.
template <class T>
struct RecordOf<std::optional<T>> {
  using Type = T;
};

// The member names of a registered record (held as itself or as std::optional); nothing for other types.
template <class T>
void CollectNames(std::set<std::string_view>& names) {
  // Types for which JsonRecord does not hold, such as the enumeration and value kinds, add no
  // names.
  if constexpr (platform::json::JsonRecord<typename RecordOf<T>::Type>) {
    const auto& members = platform::json::JsonMemberNames<typename RecordOf<T>::Type>();
    names.insert(members.begin(), members.end());
  }
}

}  // namespace

const MorvantelJsonContext& MorvantelJsonContext::Default() {
  static const MorvantelJsonContext instance{Options{}};
  return instance;
}

std::span<const JsonTypeEntry> MorvantelJsonContext::Types() {
  return Table();
}

const JsonTypeEntry* MorvantelJsonContext::GetTypeInfo(std::type_index type) noexcept {
  for (const JsonTypeEntry& e : Table()) {
    // The first match wins, so RecordList<EvalQuestionDto> resolves to EvalQuestionDtoArray,
    // registered ahead of IReadOnlyListEvalQuestionDto.
    if (e.Type == type) return &e;
  }
  return nullptr;
}

std::vector<std::string_view> MorvantelJsonContext::MemberNames() {
  // A std::set merges names shared by several records and yields them sorted.
  std::set<std::string_view> names;
#define MORVANTEL_JSON_NAMES_(type, name, category) CollectNames<type>(names);
  MORVANTEL_JSON_REGISTRY(MORVANTEL_JSON_NAMES_)
#undef MORVANTEL_JSON_NAMES_
  return std::vector<std::string_view>(names.begin(), names.end());
}

}  // namespace morvantel::core
