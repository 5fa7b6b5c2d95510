#pragma once
// Recently used repository list.
// Records are immutable values: every member is set once, when the record is built from its `Values`
// (designated initializers name the members; a member left out takes the value "built in code"). Read
// members through the accessors; copy with changes through `ToValues()`. The JSON contracts follow the
// declarations below; their rules are in Morvantel.Platform/Json/JsonContract.h.

#include "Morvantel.Cli.Core/Records/RecordKinds.h"

namespace morvantel::core {

// One known repository: its normalized absolute path and when an agent was last launched there (UTC).
// (reference record: may be null, held as std::optional.)
class RepoEntry {
 public:
  struct Values {
    core::Text Path{};
    core::DateTimeOffset LastUsed{};
    bool operator==(const Values&) const = default;
  };

  RepoEntry(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& Path() const noexcept { return v_.Path; }
  const core::DateTimeOffset& LastUsed() const noexcept { return v_.LastUsed; }
  bool operator==(const RepoEntry&) const = default;

 private:
  Values v_;
};

}  // namespace morvantel::core

namespace morvantel::platform::json {

template <>
struct JsonContract<core::RepoEntry> : RecordContractBase<core::RepoEntry, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "RepoEntry";
  static constexpr auto Members = std::tuple{
      Field<&Values::Path>("Path", {.Required = true}),
      Field<&Values::LastUsed>("LastUsed", {.Required = true}),
  };
};

}  // namespace morvantel::platform::json
