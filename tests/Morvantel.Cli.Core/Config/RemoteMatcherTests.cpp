#include "Morvantel.Cli.Core/Config/RemoteMatcher.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morvantel::core {
namespace {

TEST(RemoteMatcher, NormalizesTheThreeRemoteForms) {
  const struct {
    std::string remote;
    std::optional<std::string> expected;
  } cases[] = {
      {"git@codehost:team/app.git", "codehost/team/app"},
      {"ssh://git@codehost/team/app", "codehost/team/app"},
      {"ssh://codehost/team/app.git", "codehost/team/app"},
      {"https://user@codehost/team/app.GIT", "codehost/team/app"},
      {"https://user:secret@codehost/team/app", "codehost/team/app"},
      {"http://codehost/team/app", "codehost/team/app"},
      {"https://codehost/team/app/", "codehost/team/app/"},
      {"https://code-host.example.org/Team/App", "code-host.example.org/Team/App"},
      {"https://bücher.example/team/app", "bücher.example/team/app"},
      // git prints the URL with a line feed; "$" also matches before one final line feed.
      {"git@codehost:team/app.git\n", "codehost/team/app"},
      {"git@codehost:team/app\n\n", std::nullopt},
      // User information never spans a "/": these keep their real host.
      {"https://codehost/@scope/pkg", "codehost/@scope/pkg"},
      {"https://codehost/a@b/c", "codehost/a@b/c"},
      {"ssh://codehost/a@b/c", "codehost/a@b/c"},
      {"HTTPS://codehost/team/app", std::nullopt},
      {"Git@codehost:team/app", std::nullopt},
      {"ssh://codehost:22/team/app", std::nullopt},
      {"https://codehost:8443/team/app", std::nullopt},
      {" git@codehost:team/app", std::nullopt},
      {"git@codehost:", std::nullopt},
      {"https://codehost", std::nullopt},
      {"file:///srv/app", std::nullopt},
      {"/srv/app", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemoteMatcher::NormalizeRemoteUrl(c.remote), c.expected) << c.remote;
  }
}

TEST(RemoteMatcher, StripsOneFinalGitSuffixInAnyLetterCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"team/app.git", "team/app"},
      {"team/app.GiT", "team/app"},
      {"a.git.git", "a.git"},
      {".git", ""},
      {"x.git/", "x.git/"},
      {"git", "git"},
      {"agit", "agit"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(RemoteMatcher::StripGitSuffix(input), expected) << input;
}

TEST(RemoteMatcher, GlobMatchesWholeTextIgnoringCaseWithStarsThatStopAtSlashes) {
  const struct {
    std::string input;
    std::string pattern;
    bool expected;
  } cases[] = {
      {"codehost/team/app", "codehost/team/*", true},
      {"CODEHOST/Team/App", "codehost/team/*", true},
      {"codehost/team/app/sub", "codehost/team/*", false},
      {"codehost/team", "codehost/team/*", false},
      {"codehost/team/", "codehost/team/*", true},
      {"codehost/team", "codehost/team", true},
      {"codehost/team/app", "codehost/team", false},
      {"xcodehost/team", "codehost/team", false},
      {"codehost/team/app", "*/*/*", true},
      {"codehost/team/app", "*", false},
      {"codehost/team/app", "code*/t*m/*p", true},
      {"codehost/tam/app", "codehost/t?m/app", false},
      {"codehost/t?m/app", "codehost/t?m/app", true},
      {"codehostXteam", "codehost.team", false},
      {"a+b(c)[d]$^|\\", "a+b(c)[d]$^|\\", true},
      {"aab(c)", "a+b(c)", false},
      {"ÉCOLE.example/team/app", "école.example/*/*", true},
      {"", "", true},
      {"", "*", true},
      {"a", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemoteMatcher::GlobMatch(c.input, c.pattern), c.expected) << c.input << " ~ " << c.pattern;
  }
}

TEST(RemoteMatcher, GlobMatchOfManyStarsDoesNotBacktrackWithoutEnd) {
  const std::string input(5000, 'a');
  EXPECT_FALSE(RemoteMatcher::GlobMatch(input, "*a*a*a*a*a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(RemoteMatcher::GlobMatch(input, "*a*a*a*a*a*a*a*a*a*a*a*a"));
}

ProfileMap Profiles(std::vector<std::pair<std::string, std::optional<Profile>>> entries) {
  ProfileMap map;
  map.Entries = std::move(entries);
  return map;
}

Profile WithRemotes(TextList remotes) {
  return Profile({.Remotes = std::move(remotes)});
}

TEST(RemoteMatcher, FindsTheOneProfileWhosePatternMatchesANormalisedRemote) {
  const ProfileMap profiles = Profiles({
      {"none", WithRemotes(std::vector<Text>{})},
      {"other", WithRemotes(std::vector<Text>{"elsewhere/*/*"})},
      {"work", WithRemotes(std::vector<Text>{"codehost/other/*", "CODEHOST/team/*"})},
  });
  const std::vector<std::string> remotes = {"not a remote", "git@codehost:team/app.git"};
  EXPECT_EQ(RemoteMatcher::FindMatchingProfile(&profiles, remotes), "work");
  const std::vector<std::string> unrelated = {"https://codehost/someone/else"};
  EXPECT_EQ(RemoteMatcher::FindMatchingProfile(&profiles, unrelated), std::nullopt);
}

TEST(RemoteMatcher, RemotesThatDoNotNormaliseMatchNothingEvenACatchAllPattern) {
  const ProfileMap profiles = Profiles({{"all", WithRemotes(std::vector<Text>{"*/*"})}});
  const std::vector<std::string> remotes = {"file:///srv/app", "", "HTTPS://h/x"};
  EXPECT_EQ(RemoteMatcher::FindMatchingProfile(&profiles, remotes), std::nullopt);
  EXPECT_EQ(RemoteMatcher::FindMatchingProfile(&profiles, {}), std::nullopt);
}

TEST(RemoteMatcher, NullProfilesListsAndPatternsAreSkipped) {
  const ProfileMap profiles = Profiles({
      {"null-profile", std::nullopt},
      {"null-list", WithRemotes(std::nullopt)},
      {"null-pattern", WithRemotes(std::vector<Text>{std::nullopt})},
      {"work", WithRemotes(std::vector<Text>{std::nullopt, "codehost/team/*"})},
  });
  const std::vector<std::string> remotes = {"https://codehost/team/app"};
  EXPECT_EQ(RemoteMatcher::FindMatchingProfile(&profiles, remotes), "work");
  EXPECT_EQ(RemoteMatcher::FindMatchingProfile(nullptr, remotes), std::nullopt);
}

TEST(RemoteMatcher, SeveralMatchingProfilesRaiseWithTheirNamesInFileOrder) {
  const ProfileMap profiles = Profiles({
      {"zeta", WithRemotes(std::vector<Text>{"codehost/*/*"})},
      {"miss", WithRemotes(std::vector<Text>{"elsewhere/*/*"})},
      {"alpha", WithRemotes(std::vector<Text>{"codehost/team/app"})},
  });
  const std::vector<std::string> remotes = {"git@codehost:team/app.git"};
  try {
    RemoteMatcher::FindMatchingProfile(&profiles, remotes);
    FAIL() << "no error";
  } catch (const InvalidOperationError& error) {
    EXPECT_STREQ(
        error.what(),
        "Multiple profiles match this repo's remotes: zeta, alpha. Add a .morvantel.json to the repo to "
        "disambiguate.");
  }
}

}  // namespace
}  // namespace morvantel::core
