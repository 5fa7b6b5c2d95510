/*
 * Decides which server URL and profile apply, trying sources in a fixed order and taking the first
 * that decides. Direct URLs from the flag or environment come first, then the environment profile,
 * the repository file's profile, a remote match through RemoteMatcher, a directory binding and
 * finally the active profile. Profile lookups by name go through ResolveByName. Missing or
 * ambiguous profiles come back as an outcome carrying only a warning, and any URL returned has its
 * trailing slashes removed.
 */
#include "Morvantel.Cli.Core/Config/ProfileResolver.h"

#include <utility>

#include "Morvantel.Cli.Core/Config/RemoteMatcher.h"

namespace morvantel::core {
namespace {

std::optional<std::string> TrimmedUrlOf(const std::optional<Profile>& profile) {
  if (!profile || !profile->ServerUrl()) return std::nullopt;
  return ProfileResolver::TrimTrailingSlashes(*profile->ServerUrl());
}

ResolvedProfile FromUrl(const std::string& url) {
  return ResolvedProfile{ProfileResolver::TrimTrailingSlashes(url), std::nullopt, std::nullopt, std::nullopt};
}

ResolvedProfile WarningOnly(std::string warning) {
  return ResolvedProfile{std::nullopt, std::nullopt, std::nullopt, std::move(warning)};
}

}  // namespace

ProfileResolver::ProfileResolver(ProfileConfig config, std::optional<std::string> serverUrlFlag,
                                 std::optional<std::string> envUrl, std::optional<std::string> envProfile,
                                 std::optional<RepoConfig> repoConfig, std::vector<std::string> repoRemotes,
                                 std::optional<std::string> repoRoot)
    : config_(std::move(config)),
      serverUrlFlag_(std::move(serverUrlFlag)),
      envUrl_(std::move(envUrl)),
      envProfile_(std::move(envProfile)),
      repoConfig_(std::move(repoConfig)),
      repoRemotes_(std::move(repoRemotes)),
      repoRoot_(std::move(repoRoot)) {}

std::string ProfileResolver::TrimTrailingSlashes(std::string_view url) {
  const auto end = url.find_last_not_of('/');
  return std::string(end == std::string_view::npos ? std::string_view{} : url.substr(0, end + 1));
}

ResolvedProfile ProfileResolver::Resolve() const {
  // A URL given directly bypasses the profiles file, so the outcome carries no profile name or
  // profile.
  if (NonEmpty(serverUrlFlag_)) return FromUrl(*serverUrlFlag_);
  if (NonEmpty(envUrl_)) return FromUrl(*envUrl_);
  if (NonEmpty(envProfile_)) return ResolveByName(*envProfile_);

  // A null "profiles" member leaves this null, and every later name lookup then reports the
  // profile as missing.
  const ProfileMap* profiles = config_.Profiles() ? &*config_.Profiles() : nullptr;
  if (repoConfig_ && NonEmpty(repoConfig_->Profile)) {
    const std::string& name = *repoConfig_->Profile;
    const std::optional<Profile>* entry = profiles != nullptr ? FindEntry(*profiles, name) : nullptr;
    // The warning's hint command uses the repository file's URL, or nothing when it has none.
    if (entry == nullptr) {
      return WarningOnly("Profile '" + name +
                         "' from .morvantel.json not found locally. Run: morvantel profile add " + name +
                         " --server-url " + repoConfig_->ServerUrl.value_or(""));
    }
    // A JSON-null entry still resolves, with its name but no URL.
    ResolvedProfile outcome{TrimmedUrlOf(*entry), name, *entry, std::nullopt};
    const bool profileHasUrl = *entry && NonEmpty((*entry)->ServerUrl());
    if (NonEmpty(repoConfig_->ServerUrl) && profileHasUrl &&
        TrimTrailingSlashes(*repoConfig_->ServerUrl) != TrimTrailingSlashes(*(*entry)->ServerUrl())) {
      outcome.Warning = "Profile '" + name + "' server URL does not match .morvantel.json (stale config?)";
    }
    return outcome;
  }

  // A matched name still goes through ResolveByName, so a name missing from the map yields a
  // warning. An InvalidOperationError from the match becomes a warning-only outcome, which keeps
  // Resolve from throwing.
  try {
    if (auto matched = RemoteMatcher::FindMatchingProfile(profiles, repoRemotes_))
      return ResolveByName(*matched);
  } catch (const InvalidOperationError& ambiguous) {
    return WarningOnly(ambiguous.what());
  }

  if (repoRoot_ && config_.ProfileBindings()) {
    // The binding key must equal `repoRoot_` exactly and its value must be present.
    if (const auto* bound = FindEntry(*config_.ProfileBindings(), *repoRoot_); bound != nullptr && *bound) {
      return ResolveByName(**bound);
    }
  }

  return ResolveByName(config_.ActiveProfile().value_or("default"));
}

ResolvedProfile ProfileResolver::ResolveByName(std::string_view name) const {
  // A null profiles map counts as not found.
  const std::optional<Profile>* entry = config_.Profiles() ? FindEntry(*config_.Profiles(), name) : nullptr;
  if (entry == nullptr) return WarningOnly("Profile '" + std::string(name) + "' not found.");
  return ResolvedProfile{TrimmedUrlOf(*entry), std::string(name), *entry, std::nullopt};
}

}  // namespace morvantel::core
