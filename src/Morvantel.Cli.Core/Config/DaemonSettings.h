#pragma once
// A profile's daemon settings in the profiles file, with its JSON contract (names fixed, matched exactly).

#include <cstdint>
#include <string>
#include <utility>

#include "Morvantel.Cli.Core/Records/RecordKinds.h"

namespace morvantel::core {

// A profile's most agents at once. Absent from the file it is the built-in 5, as for every other source of
// the setting (0, the empty value, would end the daemon's start); a null or a non-number still fails the
// read, and a value that is written stays what it was.
struct AgentLimit {
  static constexpr std::int32_t Default = 5;
  constexpr AgentLimit(std::int32_t value = Default) noexcept : Value(value) {}
  std::int32_t Value;
  bool operator==(const AgentLimit&) const = default;
};

// An immutable value. `Values` holds the members as made in code (a member left out of a designated
// initializer takes that value); a member absent from the file reads as its empty value instead (null), but
// `max_agents` as 5.
class DaemonSettings {
 public:
  struct Values {
    core::Text Name{};
    AgentLimit MaxAgents{};
    core::Text ClaudePath{};
    core::Text CodexPath{};
    bool operator==(const Values&) const = default;
  };

  DaemonSettings(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  // The daemon name to use.
  const core::Text& Name() const noexcept { return v_.Name; }
  // The maximum number of hosted agents.
  std::int32_t MaxAgents() const noexcept { return v_.MaxAgents.Value; }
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

// Written and read as a 32-bit integer.
template <>
struct JsonCodec<core::AgentLimit> {
  static constexpr std::string_view Name = JsonCodec<std::int32_t>::Name;
  static void Write(JsonWriter& w, core::AgentLimit v, const JsonSerializerOptions& o) {
    JsonCodec<std::int32_t>::Write(w, v.Value, o);
  }
  static core::AgentLimit Read(const JsonValue& v, ReadContext& ctx) {
    return JsonCodec<std::int32_t>::Read(v, ctx);
  }
  static std::size_t SizeHint(core::AgentLimit v) noexcept {
    return JsonCodec<std::int32_t>::SizeHint(v.Value);
  }
  static void Describe(std::string& out, core::AgentLimit v) {
    JsonCodec<std::int32_t>::Describe(out, v.Value);
  }
};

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
