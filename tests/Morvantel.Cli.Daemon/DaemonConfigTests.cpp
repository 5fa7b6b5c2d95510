/*
 * Tests for DaemonConfig: the defaults CreateDefault derives from a profile folder, the ordered
 * error list Validate returns, how IsRepoAllowed matches paths against AllowedRepos patterns, and
 * how PatternFolder reduces a pattern to a folder. Most tests start from Usable and change one
 * field, so the expected errors come from that field alone.
 */
#include "Morvantel.Cli.Daemon/DaemonConfig.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morvantel::daemon {
namespace {

using Errors = std::vector<std::string>;

// Only ServerUrl is added to the defaults; the cases below show the other default fields already
// pass Validate.
DaemonConfig Usable() {
  DaemonConfig config = DaemonConfig::CreateDefault("/home/alice");
  config.ServerUrl = "https://quorvelin.example";
  return config;
}

TEST(DaemonConfigTest, DefaultsForAProfileFolder) {
  const DaemonConfig config = DaemonConfig::CreateDefault("/home/alice");
  EXPECT_EQ(config.WorktreeRoot, "/home/alice/.quorvelin/worktrees");
  EXPECT_EQ(config.MaxConcurrentAgents, 5);
  EXPECT_EQ(config.ClaudePath, "claude");
  EXPECT_EQ(config.CodexPath, "codex");
  EXPECT_EQ(config.CliPath, "morvantel");
  EXPECT_TRUE(config.AllowedRepos.empty());
  EXPECT_TRUE(config.Name.empty());
  EXPECT_TRUE(config.ServerUrl.empty());
}

// A relative root would let the start-up sweep delete folders under the current directory.
TEST(DaemonConfigTest, NoWorktreeRootWithoutAnAbsoluteProfileFolder) {
  // An empty or relative profile folder gives an empty root rather than a path relative to the
  // current directory.
  EXPECT_EQ(DaemonConfig::DefaultWorktreeRoot(""), "");
  EXPECT_EQ(DaemonConfig::DefaultWorktreeRoot("home/alice"), "");
  // A root profile is absolute, so it still gets a root, with no doubled slash.
  EXPECT_EQ(DaemonConfig::DefaultWorktreeRoot("/"), "/.quorvelin/worktrees");
  // An empty profile leaves both ServerUrl and WorktreeRoot empty, so both errors appear,
  // ServerUrl first.
  EXPECT_EQ(DaemonConfig::CreateDefault("").Validate(),
            (Errors{"ServerUrl is required", "WorktreeRoot is required"}));
}

TEST(DaemonConfigTest, ServerUrlMustBeAnAbsoluteHttpOrHttpsUrl) {
  struct Case {
    std::string Url;
    Errors Expected;
  };
  const auto invalid = [](const std::string& url) {
    return Errors{"ServerUrl must be a valid http/https URL, got: " + url};
  };
  // Blank-only input counts as missing. Surrounding blanks on a real URL are not trimmed and fail
  // the URL check. An upper-case scheme is accepted, and a scheme with no host is rejected.
  const std::vector<Case> cases = {
      {"https://quorvelin.example", {}},
      {"http://localhost:5108", {}},
      {"https://quorvelin.example/base/path", {}},
      {"HTTPS://Quorvelin.Example", {}},
      {"", {"ServerUrl is required"}},
      {" \t ", {"ServerUrl is required"}},
      {"ftp://quorvelin.example", invalid("ftp://quorvelin.example")},
      {"quorvelin.example:5108", invalid("quorvelin.example:5108")},
      {"quorvelin.example", invalid("quorvelin.example")},
      {"http://", invalid("http://")},
      {" https://quorvelin.example ", invalid(" https://quorvelin.example ")},
  };
  for (const Case& c : cases) {
    DaemonConfig config = Usable();
    config.ServerUrl = c.Url;
    EXPECT_EQ(config.Validate(), c.Expected) << "'" << c.Url << "'";
  }
}

TEST(DaemonConfigTest, MaxConcurrentAgentsAndWorktreeRoot) {
  // Zero and negative counts both fail with the same single message.
  for (const int maxAgents : {0, -2}) {
    DaemonConfig config = Usable();
    config.MaxConcurrentAgents = maxAgents;
    EXPECT_EQ(config.Validate(), Errors{"MaxConcurrentAgents must be at least 1"}) << maxAgents;
  }
  DaemonConfig config = Usable();
  config.MaxConcurrentAgents = 1;
  // A blank root counts as missing, the same as an empty one.
  config.WorktreeRoot = "  ";
  EXPECT_EQ(config.Validate(), Errors{"WorktreeRoot is required"});
}

TEST(DaemonConfigTest, ValidationListsEveryErrorInOrder) {
  // A default-constructed config has an empty WorktreeRoot, which adds the third error. Errors
  // come out in the order ServerUrl, MaxConcurrentAgents, WorktreeRoot.
  DaemonConfig config;
  config.ServerUrl = "ftp://h";
  config.MaxConcurrentAgents = 0;
  EXPECT_EQ(config.Validate(),
            (Errors{"ServerUrl must be a valid http/https URL, got: ftp://h",
                    "MaxConcurrentAgents must be at least 1", "WorktreeRoot is required"}));
}

TEST(DaemonConfigTest, EmptyPatternListAdmitsEveryPath) {
  const DaemonConfig config = Usable();
  for (const char* path : {"/home/alice/app", "", "relative", "C:\\repos\\app"})
    EXPECT_TRUE(config.IsRepoAllowed(path));
}

TEST(DaemonConfigTest, PatternsAdmitPaths) {
  struct Case {
    std::string Pattern;
    std::string Path;
    bool Admitted;
  };
  const std::vector<Case> cases = {
      {"/repos/*", "/repos/app", true},
      {"/repos/*", "/repos/app/nested/deeper", true},
      {"/repos/*", "/repos/", true},
      {"/repos/*", "/repos", true},
      {"/repos/*", "/REPOS/App", true},
      {"/repos/*", "/reposx", false},
      {"/repos/*", "/reposx/app", false},
      {"/repos/*", "/other/app", false},
      {"/repos/*", "\\repos\\app", false},
      {"/repos/app", "/repos/app", true},
      {"/repos/app", "/Repos/APP", true},
      {"/repos/app", "/repos/app/", false},
      {"/repos/app", "/repos/app/sub", false},
      {"/repos*", "/repos/app", false},
      {"*", "/repos/app", false},
  };
  for (const Case& c : cases) {
    DaemonConfig config = Usable();
    config.AllowedRepos = {c.Pattern};
    EXPECT_EQ(config.IsRepoAllowed(c.Path), c.Admitted) << c.Pattern << " / " << c.Path;
  }
}

TEST(DaemonConfigTest, AnyPatternOfTheListMayAdmit) {
  DaemonConfig config = Usable();
  // One matching pattern in the list is enough for a path to be admitted.
  config.AllowedRepos = {"/work/one", "/srv/*"};
  EXPECT_TRUE(config.IsRepoAllowed("/work/one"));
  EXPECT_TRUE(config.IsRepoAllowed("/srv/two"));
  EXPECT_FALSE(config.IsRepoAllowed("/work/two"));
}

// The folder the sweep, the repository list and the search take from a pattern.
TEST(DaemonConfigTest, PatternFolderDropsTrailingSlashesAndStars) {
  const struct {
    const char* Pattern;
    const char* Folder;
  } cases[] = {
      {"/work/repos/*", "/work/repos"},
      {"/work/repos/", "/work/repos"},
      {"/work/repo", "/work/repo"},
      {"/work/*/*", "/work"},
      {"/*", "/"},
      {"/", "/"},
      {"*", ""},
      {"", ""},
      {"repos/*", "repos"},
  };
  for (const auto& c : cases) EXPECT_EQ(DaemonConfig::PatternFolder(c.Pattern), c.Folder) << c.Pattern;
}

}  // namespace
}  // namespace morvantel::daemon
