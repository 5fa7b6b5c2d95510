#include "Morvantel.Cli.Daemon/Pty/Posix/PtyEnvironment.h"

#include <gtest/gtest.h>

#include "Morvantel.Cli.Daemon/Pty/IPtyProcessFactory.h"

namespace morvantel::daemon {
namespace {

using Additions = std::optional<std::map<std::string, std::string>>;

TEST(BuildPtyEnvironment, AppliesTheTerminalTypeTheRemovalsAndThenTheAdditions) {
  const std::vector<std::string_view> inherited = {
      "HOME=/home/u", "TERM=vt100",           "CLAUDECODE=1", "CLAUDE_CODE_ENTRYPOINT=cli",
      "term=lower",   "ANTHROPIC_API_KEY=sk", "BROKEN",       "EMPTY="};
  struct Case {
    const char* name;
    Additions additions;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"no additions", std::nullopt, {"HOME=/home/u", "TERM=xterm-256color", "term=lower", "EMPTY="}},
      {"additions replace in place or append, and may bring a removed name back",
       std::map<std::string, std::string>{{"CLAUDECODE", "x"}, {"HOME", "/w"}, {"MORVANTEL_AGENT_ID", "a1"}},
       {"HOME=/w", "TERM=xterm-256color", "term=lower", "EMPTY=", "CLAUDECODE=x", "MORVANTEL_AGENT_ID=a1"}},
      {"an addition may set TERM",
       std::map<std::string, std::string>{{"TERM", "dumb"}},
       {"HOME=/home/u", "TERM=dumb", "term=lower", "EMPTY="}},
      {"names are case-sensitive",
       std::map<std::string, std::string>{{"term", "x"}, {"Home", "/h"}},
       {"HOME=/home/u", "TERM=xterm-256color", "term=x", "EMPTY=", "Home=/h"}},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildPtyEnvironment(inherited, c.additions), c.expected) << c.name;
}

TEST(BuildPtyEnvironment, AddsTermWhenNoneIsInherited) {
  EXPECT_EQ(BuildPtyEnvironment({"A=1"}, std::nullopt),
            (std::vector<std::string>{"A=1", "TERM=xterm-256color"}));
}

TEST(BuildPtyEnvironment, RefusesANameThatWouldSetAnotherVariable) {
  for (const char* name : {"", "A=B"}) {
    EXPECT_THROW(BuildPtyEnvironment({}, std::map<std::string, std::string>{{name, "v"}}), PtySpawnError)
        << name;
  }
}

}  // namespace
}  // namespace morvantel::daemon
