#pragma once
// Runs the launchers' file steps over the fixture folders of tests/Fixtures/Launchers/<step>/<case>/.
//
// A case folder holds the files before the step, named by their role (below), and what they must be after:
// "expected.<role>" for the exact new content, "expected.<role>.absent" for a file that must not exist; a
// role without an expectation must be left byte for byte as it was. "expect-error" says the step fails;
// "expect-log" holds text a warning must contain. "@WORKTREE@" and "@SOURCE@" stand for the real paths.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/TempDir.h"
#include "Support/TestPaths.h"

namespace morvantel::testing {

// A link that a checkout holds, for the tests of what never goes through one: `Link` below the worktree,
// pointing at `Target`, in which "@" stands for the fixture's victim folder outside the worktree.
struct CheckoutLink {
  const char* Link;
  std::string Target;
};

struct LauncherFixture {
  TempDir Dir;
  std::filesystem::path Home = Dir / "home";
  std::filesystem::path Source = Dir / "source";
  std::filesystem::path Worktree = Dir / "source/.quorvelin/worktrees/agent-0123456789abcd";
  std::filesystem::path CodexHome = Home / ".codex";
  std::filesystem::path Victim = Dir / "victim";

  LauncherFixture() {
    std::filesystem::create_directories(Home);
    std::filesystem::create_directories(Worktree);
  }

  void Plant(const CheckoutLink& link) const {
    std::filesystem::create_directories((Worktree / link.Link).parent_path());
    std::string target = link.Target;
    if (target.starts_with("@")) target = Victim.string() + target.substr(1);
    std::filesystem::create_symlink(target, Worktree / link.Link);
  }

  // Where a role's file lives.
  std::filesystem::path PathOf(const std::string& role) const {
    static const std::map<std::string, std::string> roles = {
        {"user.claude.json", "H.claude.json"},
        {"user.settings.json", "H.claude/settings.json"},
        {"worktree.mcp.json", "W.mcp.json"},
        {"worktree.settings.json", "W.claude/settings.json"},
        {"worktree.settings.local.json", "W.claude/settings.local.json"},
        {"codex.config.toml", "Hcodex/config.toml"},
    };
    const std::string& where = roles.at(role);
    if (where.starts_with("Hcodex")) return CodexHome / where.substr(7);
    return (where[0] == 'H' ? Home : Worktree) / where.substr(1);
  }

  std::string Substitute(std::string text) const {
    for (const auto& [placeholder, value] :
         {std::pair<std::string, std::string>{"@WORKTREE@", Worktree.string()},
          std::pair<std::string, std::string>{"@SOURCE@", Source.string()}}) {
      for (auto at = text.find(placeholder); at != std::string::npos;
           at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    }
    return text;
  }
};

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline std::vector<std::filesystem::path> FixtureCases(const std::string& step) {
  const auto folder = std::filesystem::path(TestsSourceDir()) / "Fixtures/Launchers" / step;
  std::vector<std::filesystem::path> cases;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) cases.push_back(entry.path());
  std::sort(cases.begin(), cases.end());
  return cases;
}

// Lays out the case's input files in `fixture`, runs `step` (which answers whether it failed and what it
// logged), and checks every expectation.
template <typename Step>
void RunFixtureCase(const std::filesystem::path& caseFolder, LauncherFixture& fixture, Step&& step) {
  SCOPED_TRACE(caseFolder.filename().string());
  std::map<std::string, std::string> inputs;
  std::map<std::string, std::string> expected;
  std::vector<std::string> absent;
  bool expectError = false;
  std::string expectLog;
  std::vector<std::string> tools;
  for (const auto& entry : std::filesystem::directory_iterator(caseFolder)) {
    const std::string name = entry.path().filename().string();
    const std::string content = ReadAll(entry.path());
    if (name == "expect-error") {
      expectError = true;
    } else if (name == "expect-log") {
      expectLog = content;
    } else if (name == "tools.txt") {
      std::istringstream lines(content);
      for (std::string line; std::getline(lines, line);)
        if (!line.empty()) tools.push_back(line);
    } else if (name.starts_with("expected.") && name.ends_with(".absent")) {
      absent.push_back(name.substr(9, name.size() - 9 - 7));
    } else if (name.starts_with("expected.")) {
      expected[name.substr(9)] = fixture.Substitute(content);
    } else {
      inputs[name] = fixture.Substitute(content);
    }
  }
  for (const auto& [role, content] : inputs) {
    const auto path = fixture.PathOf(role);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  const auto [failed, logged] = step(tools);
  EXPECT_EQ(failed, expectError);
  if (!expectLog.empty()) {
    EXPECT_NE(logged.find(expectLog), std::string::npos) << logged;
  }
  for (const auto& [role, content] : expected) {
    SCOPED_TRACE(role);
    ASSERT_TRUE(std::filesystem::exists(fixture.PathOf(role)));
    EXPECT_EQ(ReadAll(fixture.PathOf(role)), content);
  }
  for (const auto& role : absent) {
    EXPECT_FALSE(std::filesystem::exists(fixture.PathOf(role))) << role;
  }
  for (const auto& [role, content] : inputs) {
    if (expected.contains(role)) continue;
    EXPECT_EQ(ReadAll(fixture.PathOf(role)), content) << role << " changed";
  }
}

}  // namespace morvantel::testing
