#include "Morvantel.Platform/Process/CommandResolver.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Support/TempDir.h"

namespace morvantel::platform::process {
namespace {

namespace stdfs = std::filesystem;

class CommandResolverTest : public ::testing::Test {
 protected:
  stdfs::path Program(const std::string& relative, stdfs::perms mode = stdfs::perms::owner_all) {
    auto path = temp_.Write(relative, "#!/bin/sh\n");
    stdfs::permissions(path, mode);
    return path;
  }

  morvantel::testing::TempDir temp_;
};

TEST_F(CommandResolverTest, ACommandWithASlashIsAPathTakenAgainstTheDaemonsDirectory) {
  EXPECT_EQ(ResolveCommand("/usr/bin/env", std::nullopt, "/elsewhere"), stdfs::path("/usr/bin/env"));
  EXPECT_EQ(ResolveCommand("bin/../tool", std::nullopt, temp_.Path()), temp_.Path() / "tool");
  // A path is not checked here: the start reports what is wrong with it.
  EXPECT_EQ(ResolveCommand("./missing", std::nullopt, temp_.Path()), temp_.Path() / "missing");
}

TEST_F(CommandResolverTest, TheSearchTakesTheFirstExecutableRegularFile) {
  const auto first = temp_.Path() / "a";
  const auto second = temp_.Path() / "b";
  Program("a/notrun", stdfs::perms::owner_read | stdfs::perms::owner_write);
  stdfs::create_directories(first / "tool");  // a directory of that name is no program
  Program("b/tool");
  Program("b/notrun");
  const std::string search = first.string() + ":" + second.string();
  EXPECT_EQ(ResolveCommand("tool", search, "/"), second / "tool");
  EXPECT_EQ(ResolveCommand("notrun", search, "/"), second / "notrun");
  EXPECT_EQ(ResolveCommand("absent", search, "/"), std::nullopt);
  EXPECT_EQ(ResolveCommand("tool", std::nullopt, "/"), std::nullopt);
  EXPECT_EQ(ResolveCommand("", search, "/"), std::nullopt);
}

TEST_F(CommandResolverTest, EmptyAndRelativeSearchEntriesNeverFindAFileInTheCurrentDirectory) {
  // A repository under review may commit a file named like the agent; an empty or relative entry would
  // otherwise find it.
  Program("claude");
  Program("bin/claude");
  for (const std::string search : {"", ":", ".", "bin", "::bin:./bin"})
    EXPECT_EQ(ResolveCommand("claude", search, temp_.Path()), std::nullopt) << "PATH=" << search;
  EXPECT_EQ(ResolveCommand("claude", ":bin:" + (temp_.Path() / "bin").string(), temp_.Path()),
            temp_.Path() / "bin" / "claude");
}

}  // namespace
}  // namespace morvantel::platform::process
