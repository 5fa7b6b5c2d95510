/*
 * Tests DaemonLockPaths, which turns a daemon's display name into a file name and places its lock
 * and pid files. Sanitize lowercases the name, keeps only a-z, 0-9, '.', '_' and '-', folds each
 * run of other characters and dashes into one dash, and trims dashes at the ends. When nothing is
 * left it gives "daemon". LockPath and PidPath add ".lock" or ".pid" to that cleaned name inside a
 * lock folder. LockDirectory takes that folder from the account's passwd home, not from the
 * environment.
 */
#include "Morvantel.Cli.Core/DaemonLockPaths.h"

#include <string>

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Support/ScopedEnvironment.h"
#include "Support/TempDir.h"

namespace morvantel::core {
namespace {

// Traced rows: "  my laptop " becomes "-my-laptop-" and is trimmed to "my-laptop"; "a - b" folds
// its three characters into a single dash; and "---" is trimmed to nothing, so it falls back to
// "daemon".
TEST(DaemonLockPathsTest, SanitizeTable) {
  struct Case {
    std::string_view Name;
    std::string_view Expected;
  };
  const Case cases[] = {
      {"Laptop", "laptop"},
      {"laptop", "laptop"},
      {"  my laptop ", "my-laptop"},
      {"my-laptop", "my-laptop"},
      {"../x", "..-x"},
      {"a/b\\c", "a-b-c"},
      {"a--b", "a-b"},
      {"a - b", "a-b"},
      {"-a-", "a"},
      {"A.B_C", "a.b_c"},
      {".", "."},
      {"..", ".."},
      {"---", "daemon"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "daemon"},  // non-Latin letters only
      {"", "daemon"},
      {"   ", "daemon"},
      {"\t\n", "daemon"},
      {"caf\xC3\xA9 bar", "caf-bar"},
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin"},              // the Kelvin sign lowers to ASCII "k"
      {"\xFF\xFEx\xC3", "x"},  // ill-formed UTF-8 leaves nothing behind
  };
  for (const auto& c : cases) {
    const std::string cleaned = DaemonLockPaths::Sanitize(c.Name);
    EXPECT_EQ(cleaned, c.Expected) << "'" << c.Name << "'";
    // Whatever the expected value, every output must stay inside the allowed alphabet, so a wrong
    // table row cannot hide a stray character.
    EXPECT_EQ(cleaned.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._-"), std::string::npos)
        << cleaned;
  }
}

// The sv literal keeps the embedded NUL, which a const char* argument would cut off; the NUL then
// folds into a dash like any other separator.
TEST(DaemonLockPathsTest, SanitizeOfNameWithEmbeddedNul) {
  using namespace std::string_view_literals;
  EXPECT_EQ(DaemonLockPaths::Sanitize("name\0x"sv), "name-x");
}

TEST(DaemonLockPathsTest, FilesOfOneNameSitInTheLockFolderUnderTheCleanedName) {
  // Nothing is created on disk: these calls only compose paths.
  const std::filesystem::path folder = "/locks";
  EXPECT_EQ(DaemonLockPaths::LockPath("My Laptop", folder), "/locks/my-laptop.lock");
  EXPECT_EQ(DaemonLockPaths::PidPath("My Laptop", folder), "/locks/my-laptop.pid");
  EXPECT_EQ(DaemonLockPaths::LockPath("../x", folder), "/locks/..-x.lock");
  // Because the slash has become a dash, "../x" stays a file directly in the lock folder.
  EXPECT_EQ(DaemonLockPaths::LockPath("../x", folder).parent_path(), folder);
  EXPECT_EQ(DaemonLockPaths::PidPath("", folder), "/locks/daemon.pid");
  // LockDirectoryFor appends ".config/morvantel/daemons" to whatever home it is given.
  EXPECT_EQ(DaemonLockPaths::LockDirectoryFor("/home/u"), "/home/u/.config/morvantel/daemons");
}

// The lock folder is the account's own: neither HOME nor the configuration folder moves it.
TEST(DaemonLockPathsTest, LockDirectoryFollowsNeitherHomeNorTheConfigurationFolder) {
  // getpwuid reads the home from the passwd database, which HOME does not change, so the expected
  // folder is taken from the source the code must use.
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_TRUE(entry != nullptr && entry->pw_dir != nullptr) << "the test needs a passwd entry";
  const std::filesystem::path expected = DaemonLockPaths::LockDirectoryFor(entry->pw_dir);
  morvantel::testing::TempDir elsewhere;
  morvantel::testing::ScopedEnvironment home("HOME", elsewhere.Path().string());
  morvantel::testing::ScopedEnvironment config("MORVANTEL_CONFIG_DIR", (elsewhere.Path() / "c").string());
  EXPECT_EQ(DaemonLockPaths::LockDirectory(), expected);
  EXPECT_EQ(DaemonLockPaths::LockPath("Laptop"), expected / "laptop.lock");
  EXPECT_EQ(DaemonLockPaths::PidPath("Laptop"), expected / "laptop.pid");
}

}  // namespace
}  // namespace morvantel::core
