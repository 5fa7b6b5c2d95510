/*
 * Checks the platform facts. UserProfileFolder takes an absolute HOME, else the effective user's
 * passwd home. AccountHomeFolder uses the real user's passwd home and looks at HOME only when that
 * account has no passwd entry. The user name comes from passwd before USER, and the machine name
 * is the host name cut at its first dot. ArchitectureName maps uname machine strings, and
 * PlatformFacts::Read gathers all of these. ScopedEnvironment sets or unsets one variable per
 * scope, and TempDir supplies a real absolute folder to point HOME at.
 */
#include "Morvantel.Cli.Core/PlatformFacts.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <pwd.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Support/ScopedEnvironment.h"
#include "Support/TempDir.h"

namespace morvantel::core {
namespace {

using morvantel::testing::ScopedEnvironment;

// Uses the effective uid, as the profile-folder fallback is checked against it, and returns an
// empty string when there is no entry.
std::string EffectivePasswdHome() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(PlatformFactsTest, ProfileFolderIsAnAbsoluteHomeElseThePasswdEntry) {
  morvantel::testing::TempDir home;
  const std::string passwdHome = EffectivePasswdHome();
  // Without a passwd home the fallback cases would compare against nothing meaningful, so the test
  // stops here.
  ASSERT_FALSE(passwdHome.empty()) << "the test needs a passwd entry with a home folder";

  {
    // The trailing slash shows the value is used verbatim, not normalised.
    const std::string withSlash = home.Path().string() + "/";
    ScopedEnvironment env("HOME", withSlash);
    EXPECT_EQ(UserProfileFolder().string(), withSlash);  // used as it stands
  }
  // Unset, empty, relative and blank-led values all fall back to the passwd home.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/dir"), std::optional<std::string>(" /leading-blank")}) {
    ScopedEnvironment env("HOME", value);
    EXPECT_EQ(UserProfileFolder().string(), passwdHome) << (value ? "'" + *value + "'" : "unset");
  }
}

// Even an absolute HOME pointing at a real folder is ignored while the real uid has a passwd
// entry.
TEST(PlatformFactsTest, AccountHomeIsThePasswdEntryOfTheRealUserWhateverHomeSays) {
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_TRUE(entry != nullptr && entry->pw_dir != nullptr) << "the test needs a passwd entry";
  const std::string passwdHome = entry->pw_dir;
  morvantel::testing::TempDir home;
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(home.Path().string()), std::optional<std::string>(),
        std::optional<std::string>("relative/dir")}) {
    ScopedEnvironment env("HOME", value);
    EXPECT_EQ(AccountHomeFolder().string(), passwdHome) << (value ? "'" + *value + "'" : "unset");
  }
}

// Only an account without a passwd entry falls back to HOME. Becoming such an account needs root.
TEST(PlatformFactsTest, AccountWithoutAPasswdEntryFallsBackToAnAbsoluteHome) {
  // Only root can switch to a uid that has no passwd entry.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as a user without a passwd entry";
  // Starts at an arbitrary uid and steps upward until getpwuid finds no entry, so the child runs
  // as an account passwd does not know.
  uid_t unknown = 54'321;
  while (::getpwuid(unknown) != nullptr) ++unknown;
  struct Case {
    const char* Home;  // nullptr: unset
    const char* Expected;
  };
  // Only an absolute HOME is taken; relative or unset HOME gives an empty path, with no further
  // fallback.
  const Case cases[] = {{"/srv/somewhere", "/srv/somewhere"}, {"relative", ""}, {nullptr, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Home != nullptr ? c.Home : "unset");
    // The uid change happens only in a forked child, because setresuid drops real, effective and
    // saved ids together and cannot be undone. The child exits with 3 when the switch fails, 1 on
    // a mismatch and 0 on a match.
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setresuid(unknown, unknown, unknown) != 0) ::_exit(3);
      c.Home != nullptr ? ::setenv("HOME", c.Home, 1) : ::unsetenv("HOME");
      ::_exit(AccountHomeFolder().string() == c.Expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal fails here rather than being read as an exit code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(PlatformFactsTest, UserNameComesFromThePasswdEntryBeforeTheEnvironment) {
  const passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  ScopedEnvironment user("USER", "someone-else");
  EXPECT_EQ(CurrentUserName(), entry->pw_name);
}

TEST(PlatformFactsTest, MachineNameIsTheHostNameUpToItsFirstDot) {
  // The buffer is zeroed and gethostname gets one byte less than its size, so the last byte stays
  // zero even if the name is truncated.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string full = host;
  const std::string name = CurrentMachineName();
  // find gives npos when there is no dot, and substr(0, npos) keeps the whole name. For example,
  // "box.example.org" gives "box" and "box" stays "box".
  EXPECT_EQ(name, full.substr(0, full.find('.')));
  EXPECT_EQ(name.find('.'), std::string::npos);
}

TEST(PlatformFactsTest, ArchitectureNamesAsThePlatformSpellsThem) {
  // Known names take the platform spelling, with i686 and i386 both mapping to X86. Unknown ones
  // such as "mips64" and "i786" pass through unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"x86_64", "X64"},      {"i686", "X86"},        {"i386", "X86"},
      {"aarch64", "Arm64"},   {"armv7l", "Arm"},      {"s390x", "S390x"},
      {"ppc64le", "Ppc64le"}, {"riscv64", "RiscV64"}, {"loongarch64", "LoongArch64"},
      {"mips64", "mips64"},   {"i786", "i786"},
  };
  for (const auto& [machine, expected] : cases) EXPECT_EQ(ArchitectureName(machine), expected) << machine;
}

TEST(PlatformFactsTest, PlatformIsTheSystemDescriptionAndArchitecture) {
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  // The expected string is sysname, release, version and architecture, joined by single blanks.
  const std::string expected = std::string(names.sysname) + " " + names.release + " " + names.version + " " +
                               ArchitectureName(names.machine);
  EXPECT_EQ(PlatformDescription(), expected);

  morvantel::testing::TempDir home;
  // HOME points at a temp folder so ProfileFolder has a known absolute value to match.
  ScopedEnvironment env("HOME", home.Path().string());
  const PlatformFacts facts = PlatformFacts::Read();
  EXPECT_EQ(facts.Platform, expected);
  EXPECT_EQ(facts.ProfileFolder, home.Path());
  EXPECT_EQ(facts.UserName, CurrentUserName());
  EXPECT_EQ(facts.MachineName, CurrentMachineName());
}

}  // namespace
}  // namespace morvantel::core
