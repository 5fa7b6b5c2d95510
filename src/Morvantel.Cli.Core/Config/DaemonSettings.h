#pragma once
// A profile's daemon settings in the profiles file, with its JSON contract (names fixed, matched exactly).

#include <cstdint>
#include <string>
#include <utility>

#include "Morvantel.Cli.Core/Records/RecordKinds.h"

namespace morvantel::core {

// An immutable value. `Values` holds the members as made in code (a member left out of a designated
// initializer takes that value); a member absent from the file reads as its empty value instead (null, 0).
class DaemonSettings {
 public:
  struct Values {
    core::Text Name{};
    std::int32_t MaxAgents = 5;
    core::Text ClaudePath{};
    core::Text CodexPath{};
    bool operator==(const Values&) const = default;
  };

  DaemonSettings(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  // The daemon name to use.
  const core::Text& Name() const noexcept { return v_.Name; }
  // The maximum number of hosted agents.
  std::int32_t MaxAgents() const noexcept { return v_.MaxAgents; }
  // The Claude Code program to start.
  const core::Text& ClaudePath() const noexcept { return v_.ClaudePath; }
  // The Codex program to start.
  const core::Text& CodexPath() const noexcept { return v_.CodexPath; }
  bool operator==(const DaemonSettings&) const = default;

 private:
  Values v_;
};

}  // namespace morvantel::core

namespace morvantel::platform::json {

template <>
struct JsonContract<core::DaemonSettings> : RecordContractBase<core::DaemonSettings, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "DaemonSettings";
  static constexpr auto Members = std::tuple{
      Field<&Values::Name>("Name", {.FixedName = "name"}),
      Field<&Values::MaxAgents>("MaxAgents", {.FixedName = "max_agents"}),
      Field<&Values::ClaudePath>("ClaudePath", {.FixedName = "claude_path"}),
      Field<&Values::CodexPath>("CodexPath", {.FixedName = "codex_path"}),
  };
};

}  // namespace morvantel::platform::json
