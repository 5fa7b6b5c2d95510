#pragma once
// The root of a version-1 profiles file, the settings of one server, with its JSON contract. Only read, to be
// migrated.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Morvantel.Cli.Core/Config/DaemonSettings.h"
#include "Morvantel.Cli.Core/Records/RecordKinds.h"

namespace morvantel::core {

// An immutable value; `Values` holds the members as made in code, a member absent from the file reads as its
// empty value instead.
class MorvantelConfig {
 public:
  struct Values {
    core::Text ServerUrl{};
    std::optional<core::DaemonSettings> Daemon{};
    bool UpdateCheck = true;
    core::Text DefaultVisibility = std::string("org_public");
    core::TextList ExcludedRepos = std::vector<core::Text>{};
    bool operator==(const Values&) const = default;
  };

  MorvantelConfig(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& ServerUrl() const noexcept { return v_.ServerUrl; }
  const std::optional<core::DaemonSettings>& Daemon() const noexcept { return v_.Daemon; }
  bool UpdateCheck() const noexcept { return v_.UpdateCheck; }
  const core::Text& DefaultVisibility() const noexcept { return v_.DefaultVisibility; }
  const core::TextList& ExcludedRepos() const noexcept { return v_.ExcludedRepos; }
  bool operator==(const MorvantelConfig&) const = default;

 private:
  Values v_;
};

}  // namespace morvantel::core

namespace morvantel::platform::json {

template <>
struct JsonContract<core::MorvantelConfig>
    : RecordContractBase<core::MorvantelConfig, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "MorvantelConfig";
  static constexpr auto Members = std::tuple{
      Field<&Values::ServerUrl>("ServerUrl", {.FixedName = "server_url"}),
      Field<&Values::Daemon>("Daemon", {.FixedName = "daemon"}),
      Field<&Values::UpdateCheck>("UpdateCheck", {.FixedName = "update_check"}),
      Field<&Values::DefaultVisibility>("DefaultVisibility", {.FixedName = "default_visibility"}),
      Field<&Values::ExcludedRepos>("ExcludedRepos", {.FixedName = "excluded_repos"}),
  };
};

}  // namespace morvantel::platform::json
