#pragma once
// A registered type's contract as reached through a registry: the type's name, the options the
// registry binds it to, and the serializer's operations on it. Reference records are registered as
// `std::optional<R>` (null is one of their values); `Serialize` also takes the record itself.
// Immutable and cheap to copy; safe to share between threads.

#include <string>
#include <string_view>
#include <typeindex>

#include "Morvantel.Platform/Json/JsonContract.h"

namespace morvantel::platform::json {

template <class T>
class JsonTypeInfo {
 public:
  using Type = T;

  constexpr JsonTypeInfo(std::string_view name, const JsonSerializerOptions& options) noexcept
      : name_(name), options_(&options) {}

  // The registry's name for the type ("RepoEntry", "RepoEntryArray").
  constexpr std::string_view Name() const noexcept { return name_; }
  constexpr const JsonSerializerOptions& Options() const noexcept { return *options_; }

  std::string Serialize(const T& value) const { return json::Serialize(value, *options_); }
  void Serialize(const T& value, JsonWriter& writer) const { json::Serialize(value, writer, *options_); }
  // A reference record written straight from the record (no copy into an optional).
  template <class U>
  requires std::same_as<T, std::optional<U>> std::string Serialize(const U& value)
  const { return json::Serialize(value, *options_); }
  template <class U>
  requires std::same_as<T, std::optional<U>>
  void Serialize(const U& value, JsonWriter& writer) const { json::Serialize(value, writer, *options_); }
  JsonValue ToDocument(const T& value) const { return json::ToDocument(value, *options_); }

  T Deserialize(std::string_view utf8) const { return json::Deserialize<T>(utf8, *options_); }
  T FromDocument(const JsonValue& document) const { return json::FromDocument<T>(document, *options_); }

 private:
  std::string_view name_;
  const JsonSerializerOptions* options_;
};

// What a registry lists of each of its types for lookups at run time.
enum class JsonTypeCategory : std::uint8_t { Record, Enumeration, Collection, Optional, ValueKind };

struct JsonTypeEntry {
  std::string_view Name;
  std::type_index Type;
  JsonTypeCategory Category;
  // Writes a value of `Type` (passed as a pointer to it) with the given options.
  std::string (*SerializeErased)(const void* value, const JsonSerializerOptions& options);
};

template <class T>
std::string SerializeErased(const void* value, const JsonSerializerOptions& options) {
  return json::Serialize(*static_cast<const T*>(value), options);
}

}  // namespace morvantel::platform::json
