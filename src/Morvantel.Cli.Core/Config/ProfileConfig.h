#pragma once
// The root of the version-2 profiles file `config.json`, with its JSON contract (names fixed, matched
// exactly).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Morvantel.Cli.Core/Config/Profile.h"
#include "Morvantel.Cli.Core/Records/RecordKinds.h"

namespace morvantel::core {

// Profiles by name in file order, which profile matching follows; an entry whose value is JSON null holds no
// profile. Keys are exact (letter case included); a key given twice keeps its first place and the last value.
using ProfileMap = platform::json::OrderedMap<std::optional<Profile>>;
// Binding keys (directory paths) to profile names.
using ProfileBindingMap = platform::json::OrderedMap<core::Text>;

// The value under exactly `key`, or nullptr.
template <class V>
const V* FindEntry(const platform::json::OrderedMap<V>& map, std::string_view key) noexcept {
  for (const auto& [name, value] : map.Entries) {
    if (name == key) return &value;
  }
  return nullptr;
}

// An immutable value; every load returns new objects. `Values` holds the members as made in code (a member
// left out of a designated initializer takes that value); a member absent from the file reads as its empty
// value instead (0, null).
class ProfileConfig {
 public:
  struct Values {
    std::int32_t Version = 2;
    core::Text ActiveProfile = std::string("default");
    std::optional<ProfileMap> Profiles = ProfileMap{};
    std::optional<ProfileBindingMap> ProfileBindings = ProfileBindingMap{};
    bool operator==(const Values&) const = default;
  };

  ProfileConfig(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  std::int32_t Version() const noexcept { return v_.Version; }
  // The name of the active profile.
  const core::Text& ActiveProfile() const noexcept { return v_.ActiveProfile; }
  const std::optional<ProfileMap>& Profiles() const noexcept { return v_.Profiles; }
  // Binding keys (directory paths) to profile names, for callers inside a repository.
  const std::optional<ProfileBindingMap>& ProfileBindings() const noexcept { return v_.ProfileBindings; }
  bool operator==(const ProfileConfig&) const = default;

 private:
  Values v_;
};

}  // namespace morvantel::core

namespace morvantel::platform::json {

template <>
struct JsonContract<core::ProfileConfig> : RecordContractBase<core::ProfileConfig, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "ProfileConfig";
  static constexpr auto Members = std::tuple{
      Field<&Values::Version>("Version", {.FixedName = "version"}),
      Field<&Values::ActiveProfile>("ActiveProfile", {.FixedName = "active_profile"}),
      Field<&Values::Profiles>("Profiles", {.FixedName = "profiles"}),
      Field<&Values::ProfileBindings>("ProfileBindings", {.FixedName = "profile_bindings"}),
  };
};

}  // namespace morvantel::platform::json
