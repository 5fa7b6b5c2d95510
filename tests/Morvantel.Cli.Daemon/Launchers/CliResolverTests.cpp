/*
 * Checks CliResolver::Exists against a temporary tree. The tree has a bin folder holding an
 * executable, a file that is not executable and a folder, a second folder holding an executable,
 * and a relative folder under a chosen working directory. Each case pairs a command with an
 * optional search path and the expected answer, and is traced under the command's name.
 */
#include "Morvantel.Cli.Daemon/Launchers/CliResolver.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Support/TempDir.h"

namespace morvantel::daemon {
namespace {

namespace fs = std::filesystem;

TEST(CliResolverTest, FindsOnlyExecutableRegularFilesOnAbsoluteSearchFolders) {
  testing::TempDir dir;
  const auto bin = dir.Path() / "bin";
  const auto other = dir.Path() / "other";
  fs::create_directories(bin);
  fs::create_directories(other);
  fs::create_directories(bin / "claude-dir");
  const auto writeFile = [](const fs::path& path, fs::perms perms) {
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, perms);
  };
  writeFile(bin / "claude", fs::perms::owner_all);
  writeFile(bin / "plain", fs::perms::owner_read | fs::perms::owner_write);
  writeFile(other / "codex", fs::perms::owner_all);
  fs::create_directories(dir.Path() / "cwd" / "rel");
  writeFile(dir.Path() / "cwd" / "rel" / "codex", fs::perms::owner_all);

  // The search string has an empty entry and the relative entry "rel" between the two absolute
  // folders, so "codex" must be found in the other folder and not through cwd/rel.
  const std::string search = bin.string() + "::rel:" + other.string();
  const auto cwd = dir.Path() / "cwd";
  struct Case {
    std::string command;
    std::optional<std::string> path;
    bool found;
  };
  // A command containing a slash is expected to skip the search path: "rel/codex" resolves against
  // cwd with no search path at all, and "./rel/missing" fails even with one.
  const Case cases[] = {
      {"claude", search, true},
      {"codex", search, true},  // later folder; the relative entry "rel" is never searched
      {"plain", search, false},
      {"claude-dir", search, false},
      {"missing", search, false},
      {"claude", std::nullopt, false},
      {"claude", "", false},
      {"", search, false},
      {"  \t", search, false},
      {(bin / "claude").string(), std::nullopt, true},
      {(bin / "plain").string(), std::nullopt, false},
      {"rel/codex", std::nullopt, true},
      {"./rel/missing", search, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Converts the owned optional string into the optional string_view that Exists takes; the view
    // points into the case, which outlives the call.
    const auto searchPath = c.path ? std::optional<std::string_view>(*c.path) : std::nullopt;
    EXPECT_EQ(CliResolver::Exists(c.command, searchPath, cwd), c.found);
  }
}

}  // namespace
}  // namespace morvantel::daemon
