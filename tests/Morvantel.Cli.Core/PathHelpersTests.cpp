/*
 * Checks that PathHelpers::HomeDirectory reads HOME afresh on each call and accepts it only when
 * it begins with a slash, otherwise falling back to the real user's passwd home or "/". It also
 * checks that ConfigDir returns MORVANTEL_CONFIG_DIR verbatim when set, or else builds
 * .config/morvantel under the home directory, and that it keeps whatever it computed on its first
 * call. EnvironmentGuard sets or unsets one variable for its scope, and ResetForTests clears the
 * remembered config directory between cases.
 */
#include "Morvantel.Cli.Core/PathHelpers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <pwd.h>
#include <unistd.h>

#include "Config/EnvironmentGuard.h"

namespace morvantel::core {
namespace {

using testing::EnvironmentGuard;

// Builds the fallback the tests expect from HomeDirectory: the passwd entry of the real uid, or
// "/" when there is no entry or no home field.
std::string PasswdHome() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "/";
}

// Leading blanks, drive letters, backslash paths and relative values all fall back. A value
// starting with a slash is returned unchanged, with any trailing slash and inner blanks kept.
TEST(PathHelpers, HomeDirectoryTakesHomeOnlyWhenItStartsWithASlash) {
  const std::string profileFolder = PasswdHome();
  const struct {
    std::optional<std::string> home;
    std::string expected;
  } cases[] = {
      {std::nullopt, profileFolder},
      {"", profileFolder},
      {"   ", profileFolder},
      {"abc", profileFolder},
      {" /x", profileFolder},
      {"C:", profileFolder},
      {"C:\\Users\\x", profileFolder},
      {"\\x", profileFolder},
      {"/x/", "/x/"},
      {"/", "/"},
      {"/home/someone/ with blank ", "/home/someone/ with blank "},
  };
  for (const auto& c : cases) {
    // The guard lives only for one loop pass, so each case sets HOME afresh.
    EnvironmentGuard home("HOME", c.home);
    EXPECT_EQ(PathHelpers::HomeDirectory(), c.expected) << "HOME=" << c.home.value_or("(unset)");
  }
}

// HomeDirectory is not remembered between calls, unlike ConfigDir.
TEST(PathHelpers, HomeDirectoryFollowsEveryChangeOfHome) {
  EnvironmentGuard home("HOME", "/first");
  EXPECT_EQ(PathHelpers::HomeDirectory(), "/first");
  home.Set("/second");
  EXPECT_EQ(PathHelpers::HomeDirectory(), "/second");
}

class PathHelpersConfigDir : public ::testing::Test {
 protected:
  // ConfigDir keeps its first result, so resetting on both sides stops a value leaking in from, or
  // out to, other tests.
  void SetUp() override { PathHelpers::ResetForTests(); }
  void TearDown() override { PathHelpers::ResetForTests(); }
};

TEST_F(PathHelpersConfigDir, OverrideIsTakenAsItStandsAndHomePlaysNoPart) {
  // Unlike HOME, the override has no slash check: relative, empty and blank-padded values come
  // back untouched.
  for (const std::string value : {"/tmp/cfg", "relative/dir", "", " /spaced/ "}) {
    // Without this reset, the first value would stick for every later iteration.
    PathHelpers::ResetForTests();
    EnvironmentGuard home("HOME", "/home/ignored");
    EnvironmentGuard dir("MORVANTEL_CONFIG_DIR", value);
    EXPECT_EQ(PathHelpers::ConfigDir(), value);
  }
}

TEST_F(PathHelpersConfigDir, WithoutOverrideIsUnderTheHomeDirectory) {
  EnvironmentGuard dir("MORVANTEL_CONFIG_DIR", std::nullopt);
  EnvironmentGuard home("HOME", "/home/u/");
  // A trailing slash in HOME is not doubled: "/home/u/" gives "/home/u/.config/morvantel".
  EXPECT_EQ(PathHelpers::ConfigDir(), "/home/u/.config/morvantel");
  PathHelpers::ResetForTests();
  home.Set("relative");
  // A relative HOME falls back to the passwd home, and a separator is added only when that home is
  // not "/". For example, "/" gives "/.config/morvantel" and "/home/x" gives
  // "/home/x/.config/morvantel".
  EXPECT_EQ(PathHelpers::ConfigDir(), PasswdHome() + (PasswdHome() == "/" ? "" : "/") + ".config/morvantel");
}

TEST_F(PathHelpersConfigDir, IsFixedByTheFirstCall) {
  EnvironmentGuard dir("MORVANTEL_CONFIG_DIR", std::nullopt);
  EnvironmentGuard home("HOME", "/home/first");
  EXPECT_EQ(PathHelpers::ConfigDir(), "/home/first/.config/morvantel");
  home.Set("/home/second");
  dir.Set("/elsewhere");
  EXPECT_EQ(PathHelpers::ConfigDir(), "/home/first/.config/morvantel");
  // HomeDirectory still follows HOME while ConfigDir stays fixed.
  EXPECT_EQ(PathHelpers::HomeDirectory(), "/home/second");
}

}  // namespace
}  // namespace morvantel::core
