#pragma once
// Chooses the server URL and profile of one resolution from the command line, the environment, the profiles
// file and what a caller inside a repository knows. A one-shot value object; Resolve is const and pure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Morvantel.Cli.Core/Config/ProfileConfig.h"
#include "Morvantel.Cli.Core/Config/ResolvedProfile.h"

namespace morvantel::core {

// The parsed per-repository file: a profile name and a server URL, each possibly absent.
struct RepoConfig {
  std::optional<std::string> Profile;
  std::optional<std::string> ServerUrl;
};

class ProfileResolver {
 public:
  ProfileResolver(ProfileConfig config, std::optional<std::string> serverUrlFlag,
                  std::optional<std::string> envUrl, std::optional<std::string> envProfile,
                  std::optional<RepoConfig> repoConfig = std::nullopt,
                  std::vector<std::string> repoRemotes = {},
                  std::optional<std::string> repoRoot = std::nullopt);

  // The first rule that applies decides: the flag URL, the environment URL, the environment profile, the
  // repository file's profile, the one profile matching the remotes, the binding of `repoRoot`, then the
  // active profile ("default" when the file names none). Never throws for a missing or ambiguous profile: the
  // outcome then has no URL and carries the warning.
  ResolvedProfile Resolve() const;

  // The profile under exactly `name` (letter case included): its URL without trailing "/", the name and the
  // profile; a JSON-null entry gives the name alone. A missing one gives only the warning
  // "Profile '<name>' not found.".
  ResolvedProfile ResolveByName(std::string_view name) const;

  // `url` without every trailing "/".
  static std::string TrimTrailingSlashes(std::string_view url);

 private:
  ProfileConfig config_;
  std::optional<std::string> serverUrlFlag_;
  std::optional<std::string> envUrl_;
  std::optional<std::string> envProfile_;
  std::optional<RepoConfig> repoConfig_;
  std::vector<std::string> repoRemotes_;
  std::optional<std::string> repoRoot_;
};

}  // namespace morvantel::core
