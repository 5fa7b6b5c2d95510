#include "Morvantel.Cli.Core/Config/ProfileResolver.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morvantel::core {
namespace {

using Opt = std::optional<std::string>;

Profile WithUrl(Opt url, TextList remotes = std::vector<Text>{}) {
  return Profile({.ServerUrl = std::move(url), .Remotes = std::move(remotes)});
}

ProfileConfig Config(Opt active) {
  ProfileMap profiles;
  profiles.Entries = {
      {"default", WithUrl("https://default.example/")},
      {"work", WithUrl("https://work.example//", std::vector<Text>{"codehost/team/*"})},
      {"team", WithUrl("https://team.example", std::vector<Text>{"codehost/*/app"})},
      {"nourl", WithUrl(std::nullopt)},
      {"nullentry", std::nullopt},
  };
  ProfileBindingMap bindings;
  bindings.Entries = {{"/src/bound", "nourl"}, {"/src/dangling", std::nullopt}};
  return ProfileConfig(
      {.ActiveProfile = std::move(active), .Profiles = profiles, .ProfileBindings = bindings});
}

const ProfileMap& ProfilesOf(const ProfileConfig& config) {
  return *config.Profiles();
}

ResolvedProfile Named(const ProfileConfig& config, const std::string& name, Opt url) {
  return ResolvedProfile{std::move(url), name, *FindEntry(ProfilesOf(config), name), std::nullopt};
}

ResolvedProfile UrlOnly(std::string url) {
  return ResolvedProfile{std::move(url), std::nullopt, std::nullopt, std::nullopt};
}

ResolvedProfile WarningOnly(std::string warning) {
  return ResolvedProfile{std::nullopt, std::nullopt, std::nullopt, std::move(warning)};
}

TEST(ProfileResolver, TheFirstApplicableSourceDecides) {
  const ProfileConfig config = Config("work");
  const struct {
    const char* name;
    Opt flag, envUrl, envProfile;
    ResolvedProfile expected;
  } cases[] = {
      {"flag beats everything, every trailing slash goes", "https://flag.example///", "https://env.example",
       "team", UrlOnly("https://flag.example")},
      {"an empty flag is no flag", "", "https://env.example/", "team", UrlOnly("https://env.example")},
      {"blanks are a value", "   ", std::nullopt, std::nullopt, UrlOnly("   ")},
      {"env URL beats env profile, no profile, no warning", std::nullopt, "https://env.example", "team",
       UrlOnly("https://env.example")},
      {"env profile", std::nullopt, "", "team", Named(config, "team", "https://team.example")},
      {"a missing env profile is not replaced by the active one", std::nullopt, std::nullopt, "missing",
       WarningOnly("Profile 'missing' not found.")},
      {"an empty env profile falls through to the active profile", std::nullopt, std::nullopt, "",
       Named(config, "work", "https://work.example")},
      {"a profile without URL gives name and profile only", std::nullopt, std::nullopt, "nourl",
       Named(config, "nourl", std::nullopt)},
      {"a null profile entry is found with no URL", std::nullopt, std::nullopt, "nullentry",
       ResolvedProfile{std::nullopt, "nullentry", std::nullopt, std::nullopt}},
      {"names are case-sensitive", std::nullopt, std::nullopt, "Work",
       WarningOnly("Profile 'Work' not found.")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProfileResolver(config, c.flag, c.envUrl, c.envProfile).Resolve(), c.expected) << c.name;
  }
}

TEST(ProfileResolver, ActiveProfileIsDefaultOnlyWhenAbsent) {
  EXPECT_EQ(ProfileResolver(Config(std::nullopt), {}, {}, {}).Resolve(),
            Named(Config(std::nullopt), "default", "https://default.example"));
  EXPECT_EQ(ProfileResolver(Config(""), {}, {}, {}).Resolve(), WarningOnly("Profile '' not found."));
  EXPECT_EQ(ProfileResolver(Config("Work"), {}, {}, {}).Resolve(), WarningOnly("Profile 'Work' not found."));
  const ProfileConfig noProfiles({.Profiles = std::nullopt, .ProfileBindings = std::nullopt});
  EXPECT_EQ(ProfileResolver(noProfiles, {}, {}, {}).Resolve(), WarningOnly("Profile 'default' not found."));
}

TEST(ProfileResolver, RepositoryFileNamesTheProfileAndIsCheckedAgainstIt) {
  const ProfileConfig config = Config("default");
  const struct {
    const char* name;
    RepoConfig repo;
    ResolvedProfile expected;
  } cases[] = {
      {"matching URL up to trailing slashes",
       {"work", "https://work.example/"},
       Named(config, "work", "https://work.example")},
      {"no URL in the repository file",
       {"work", std::nullopt},
       Named(config, "work", "https://work.example")},
      {"a different URL warns but keeps the profile's",
       {"work", "https://Work.example"},
       ResolvedProfile{"https://work.example", "work", *FindEntry(ProfilesOf(config), "work"),
                       "Profile 'work' server URL does not match .morvantel.json (stale config?)"}},
      {"a profile without URL is not compared",
       {"nourl", "https://x.example"},
       Named(config, "nourl", std::nullopt)},
      {"missing profile",
       {"gone", "https://gone.example"},
       WarningOnly("Profile 'gone' from .morvantel.json not found locally. Run: morvantel profile add gone "
                   "--server-url https://gone.example")},
      {"missing profile without URL",
       {"gone", std::nullopt},
       WarningOnly("Profile 'gone' from .morvantel.json not found locally. Run: morvantel profile add gone "
                   "--server-url ")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProfileResolver(config, {}, {}, {}, c.repo, {"git@codehost:team/app.git"}).Resolve(),
              c.expected)
        << c.name;
  }
}

TEST(ProfileResolver, RemotesThenBindingsThenActiveProfile) {
  const ProfileConfig config = Config("default");
  EXPECT_EQ(ProfileResolver(config, {}, {}, {}, std::nullopt, {"git@codehost:team/lib.git"}).Resolve(),
            Named(config, "work", "https://work.example"));
  EXPECT_EQ(ProfileResolver(config, {}, {}, {}, std::nullopt, {"https://codehost/team/app"}).Resolve(),
            WarningOnly(
                "Multiple profiles match this repo's remotes: work, team. Add a .morvantel.json to the repo "
                "to disambiguate."));
  EXPECT_EQ(
      ProfileResolver(config, {}, {}, {}, std::nullopt, {"https://elsewhere/x/y"}, "/src/bound").Resolve(),
      Named(config, "nourl", std::nullopt));
  EXPECT_EQ(ProfileResolver(config, {}, {}, {}, std::nullopt, {}, "/src/Bound").Resolve(),
            Named(config, "default", "https://default.example"));
  EXPECT_EQ(ProfileResolver(config, {}, {}, {}, std::nullopt, {}, "/src/dangling").Resolve(),
            Named(config, "default", "https://default.example"));
}

}  // namespace
}  // namespace morvantel::core
