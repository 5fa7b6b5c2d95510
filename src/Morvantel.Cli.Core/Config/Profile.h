#pragma once
// One named server profile of the profiles file, with its JSON contract (names fixed, matched exactly).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Morvantel.Cli.Core/Config/DaemonSettings.h"
#include "Morvantel.Cli.Core/Records/RecordKinds.h"

namespace morvantel::core {

// An immutable value. `Values` holds the members as made in code (a member left out of a designated
// initializer takes that value); a member absent from the file reads as its empty value instead (null,
// false). Lists and their items may be null. Of the members this program acts on `ServerUrl`, `Daemon` and
// `Remotes`; the others are carried through a migration unchanged.
class Profile {
 public:
  struct Values {
    core::Text ServerUrl{};
    std::optional<core::DaemonSettings> Daemon{};
    // One of AppConfig::ValidVisibilities when the tool wrote it; not checked.
    core::Text DefaultVisibility = std::string("org_public");
    std::optional<bool> DisableSessionGuidelines{};
    bool UpdateCheck = true;
    core::TextList ExcludedRepos = std::vector<core::Text>{};
    core::TextList ExcludedPaths = std::vector<core::Text>{};
    // Glob patterns over normalised remote URLs (RemoteMatcher::GlobMatch).
    core::TextList Remotes = std::vector<core::Text>{};
    bool operator==(const Values&) const = default;
  };

  Profile(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& ServerUrl() const noexcept { return v_.ServerUrl; }
  const std::optional<core::DaemonSettings>& Daemon() const noexcept { return v_.Daemon; }
  const core::Text& DefaultVisibility() const noexcept { return v_.DefaultVisibility; }
  const std::optional<bool>& DisableSessionGuidelines() const noexcept { return v_.DisableSessionGuidelines; }
  bool UpdateCheck() const noexcept { return v_.UpdateCheck; }
  const core::TextList& ExcludedRepos() const noexcept { return v_.ExcludedRepos; }
  const core::TextList& ExcludedPaths() const noexcept { return v_.ExcludedPaths; }
  const core::TextList& Remotes() const noexcept { return v_.Remotes; }
  bool operator==(const Profile&) const = default;

 private:
  Values v_;
};

}  // namespace morvantel::core

namespace morvantel::platform::json {

template <>
struct JsonContract<core::Profile> : RecordContractBase<core::Profile, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "Profile";
  static constexpr auto Members = std::tuple{
      Field<&Values::ServerUrl>("ServerUrl", {.FixedName = "server_url"}),
      Field<&Values::Daemon>("Daemon", {.FixedName = "daemon"}),
      Field<&Values::DefaultVisibility>("DefaultVisibility", {.FixedName = "default_visibility"}),
      Field<&Values::DisableSessionGuidelines>("DisableSessionGuidelines",
                                               {.FixedName = "disable_session_guidelines"}),
      Field<&Values::UpdateCheck>("UpdateCheck", {.FixedName = "update_check"}),
      Field<&Values::ExcludedRepos>("ExcludedRepos", {.FixedName = "excluded_repos"}),
      Field<&Values::ExcludedPaths>("ExcludedPaths", {.FixedName = "excluded_paths"}),
      Field<&Values::Remotes>("Remotes", {.FixedName = "remotes"}),
  };
};

}  // namespace morvantel::platform::json
