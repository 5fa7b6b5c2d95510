#include "Morvantel.Cli.Core/PlatformFacts.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Support/ScopedEnvironment.h"
#include "Support/TempDir.h"

namespace morvantel::core {
namespace {

using morvantel::testing::ScopedEnvironment;

std::string PasswdHome() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(PlatformFactsTest, ProfileFolderIsAnAbsoluteHomeElseThePasswdEntry) {
  morvantel::testing::TempDir home;
  const std::string passwdHome = PasswdHome();
  ASSERT_FALSE(passwdHome.empty()) << "the test needs a passwd entry with a home folder";

  {
    const std::string withSlash = home.Path().string() + "/";
    ScopedEnvironment env("HOME", withSlash);
    EXPECT_EQ(UserProfileFolder().string(), withSlash);  // used as it stands
  }
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/dir"), std::optional<std::string>(" /leading-blank")}) {
    ScopedEnvironment env("HOME", value);
    EXPECT_EQ(UserProfileFolder().string(), passwdHome) << (value ? "'" + *value + "'" : "unset");
  }
}

TEST(PlatformFactsTest, UserNameComesFromThePasswdEntryBeforeTheEnvironment) {
  const passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  ScopedEnvironment user("USER", "someone-else");
  EXPECT_EQ(CurrentUserName(), entry->pw_name);
}

TEST(PlatformFactsTest, MachineNameIsTheHostNameUpToItsFirstDot) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string full = host;
  const std::string name = CurrentMachineName();
  EXPECT_EQ(name, full.substr(0, full.find('.')));
  EXPECT_EQ(name.find('.'), std::string::npos);
}

TEST(PlatformFactsTest, ArchitectureNamesAsThePlatformSpellsThem) {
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
  const std::string expected = std::string(names.sysname) + " " + names.release + " " + names.version + " " +
                               ArchitectureName(names.machine);
  EXPECT_EQ(PlatformDescription(), expected);

  morvantel::testing::TempDir home;
  ScopedEnvironment env("HOME", home.Path().string());
  const PlatformFacts facts = PlatformFacts::Read();
  EXPECT_EQ(facts.Platform, expected);
  EXPECT_EQ(facts.ProfileFolder, home.Path());
  EXPECT_EQ(facts.UserName, CurrentUserName());
  EXPECT_EQ(facts.MachineName, CurrentMachineName());
}

}  // namespace
}  // namespace morvantel::core
