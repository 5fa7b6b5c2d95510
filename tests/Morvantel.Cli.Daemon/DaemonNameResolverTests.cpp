/*
 * Tests of DaemonNameResolver::Resolve, which takes the name from the first source that gives one.
 * The order is a "--name" argument, MORVANTEL_DAEMON_NAME, the configured name, the lower-cased
 * user name, the lower-cased machine name, and finally "daemon". EnvironmentOf and Facts build the
 * environment lookup and platform facts the resolver reads, so each case controls every source. A
 * "--name" without a usable value throws DaemonNameArgumentError instead of falling through to the
 * next source.
 */
#include "Morvantel.Cli.Daemon/DaemonNameResolver.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morvantel::daemon {
namespace {

using Args = std::vector<std::string>;
using Variables = std::map<std::string, std::string, std::less<>>;

EnvironmentLookup EnvironmentOf(Variables variables) {
  // Takes the map by value into the lambda, so the lookup outlives the caller's map; std::less<>
  // lets find take the string_view without building a string. A missing variable gives nullopt.
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

core::PlatformFacts Facts(std::string userName, std::string machineName) {
  // Only the user and machine names vary between cases; the profile folder and platform are fixed.
  return core::PlatformFacts{.UserName = std::move(userName),
                             .MachineName = std::move(machineName),
                             .ProfileFolder = "/home/alice",
                             .Platform = "Linux"};
}

TEST(DaemonNameResolverTest, FirstSourceThatGivesANameWins) {
  struct Case {
    std::string Label;
    Args Arguments;
    Variables Environment;
    std::optional<std::string> Configured;
    core::PlatformFacts Platform;
    std::string Expected;
  };
  const Variables env{{"MORVANTEL_DAEMON_NAME", "Env-Name"}};
  const auto alice = Facts("Alice", "Build-BOX");
  // The flag's value is returned untouched, even blank, and "--name=laptop" is not read as the
  // flag. Empty values from the environment or configuration are skipped. The Kelvin sign
  // lower-cases to a plain "k", giving "kate".
  const std::vector<Case> cases = {
      {"flag beats all", {"--name", "Laptop"}, env, "Configured", alice, "Laptop"},
      {"flag value kept as given", {"--name", " Lap Top "}, env, "Configured", alice, " Lap Top "},
      {"blank flag value accepted", {"--name", "   "}, env, "Configured", alice, "   "},
      {"flag anywhere", {"--log-file", "x", "--name", "laptop"}, {}, std::nullopt, alice, "laptop"},
      {"only the first flag counts",
       {"--name", "first", "--name", "second"},
       {},
       std::nullopt,
       alice,
       "first"},
      {"a later flag without value is not looked at",
       {"--name", "first", "--name"},
       {},
       std::nullopt,
       alice,
       "first"},
      {"joined form is not the flag", {"--name=laptop"}, env, "Configured", alice, "Env-Name"},
      {"environment unchanged", {}, env, "Configured", alice, "Env-Name"},
      {"empty environment skipped", {}, {{"MORVANTEL_DAEMON_NAME", ""}}, "Configured", alice, "Configured"},
      {"empty configured name skipped", {}, {}, "", alice, "alice"},
      {"user name lower-cased", {}, {}, std::nullopt, alice, "alice"},
      {"kelvin sign lower-cased",
       {},
       {},
       std::nullopt,
       Facts("\xE2\x84\xAA"
             "ATE",
             ""),
       "kate"},
      {"machine name lower-cased", {}, {}, std::nullopt, Facts("", "Build-BOX"), "build-box"},
      {"fallback", {}, {}, std::nullopt, Facts("", ""), "daemon"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        DaemonNameResolver::Resolve(c.Arguments, c.Configured, EnvironmentOf(c.Environment), c.Platform),
        c.Expected)
        << c.Label;
  }
}

TEST(DaemonNameResolverTest, FlagWithoutUsableValueQuotesWhatFollows) {
  // The text after "--name" is quoted in single quotes, or shown as "<end of args>" when nothing
  // follows.
  const auto message = [](const std::string& got) {
    return "--name requires a value (got " + got +
           "). Pass a value (e.g. --name laptop) or omit the flag entirely.";
  };
  // A value that is empty or begins with "-" counts as missing. The first flag's error wins even
  // when a later "--name" has a good value.
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"--name"}, message("<end of args>")},
      {{"--log-file", "x", "--name"}, message("<end of args>")},
      {{"--name", ""}, message("''")},
      {{"--name", "--log-file", "x"}, message("'--log-file'")},
      {{"--name", "-laptop"}, message("'-laptop'")},
      {{"--name", "", "--name", "laptop"}, message("''")},
  };
  for (const auto& [args, expected] : cases) {
    try {
      DaemonNameResolver::Resolve(args, "Configured", EnvironmentOf({{"MORVANTEL_DAEMON_NAME", "env"}}),
                                  Facts("alice", "box"));
      ADD_FAILURE() << "no error for " << expected;
    } catch (const DaemonNameArgumentError& error) {
      EXPECT_EQ(error.what(), expected);
    }
  }
}

TEST(DaemonNameResolverTest, ProcessOverloadTakesTheFlagAndOtherwiseFindsAName) {
  // This overload reads the real environment and machine, so without the flag only a non-empty
  // result can be checked.
  EXPECT_EQ(DaemonNameResolver::Resolve(Args{"--name", "laptop"}, std::nullopt), "laptop");
  EXPECT_FALSE(DaemonNameResolver::Resolve(Args{}, std::nullopt).empty());
}

}  // namespace
}  // namespace morvantel::daemon
