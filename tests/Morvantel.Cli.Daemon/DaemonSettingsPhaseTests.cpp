/*
 * Tests the daemon settings phase, which start-up runs in two calls: RunFirstHalf reads the
 * arguments and either yields a FirstHalf carrying the log file path or an Exit, and RunSecondHalf
 * consumes that FirstHalf to build a DaemonConfig or an Exit. The fixture supplies fake
 * environment variables, platform facts and a profile resolution, and collects every
 * standard-error line. Its Run helper chains the halves exactly as start-up does, so each test
 * checks the final settings, exit code, which half stopped, and the order of messages.
 */
#include "Morvantel.Cli.Daemon/DaemonSettingsPhase.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Morvantel.Cli.Core/Config/AppConfig.h"
#include "Morvantel.Cli.Core/Config/ProfileResolver.h"
#include "Support/TempDir.h"

namespace morvantel::daemon {
namespace {

using Args = std::vector<std::string>;
using LineList = std::vector<std::string>;
using Variables = std::map<std::string, std::string, std::less<>>;

// Builds a resolution whose profile carries the given daemon object and the same server URL as the
// resolution itself, so only the daemon values differ from the fixture default.
core::ResolvedProfile WithDaemon(core::DaemonSettings::Values daemon) {
  return core::ResolvedProfile{.ServerUrl = "https://quorvelin.example",
                               .ProfileName = "default",
                               .Profile = core::Profile({.ServerUrl = "https://quorvelin.example",
                                                         .Daemon = core::DaemonSettings(daemon)}),
                               .Warning = std::nullopt};
}

// Builds a resolution with no profile and so no daemon object, leaving every daemon value to
// options, environment or defaults; the optional warning is printed by the fake resolver.
core::ResolvedProfile Resolution(std::optional<std::string> serverUrl,
                                 std::optional<std::string> warning = std::nullopt) {
  return core::ResolvedProfile{.ServerUrl = std::move(serverUrl),
                               .ProfileName = std::nullopt,
                               .Profile = std::nullopt,
                               .Warning = warning};
}

// The whole phase as start-up runs it, the logging set-up left out between the halves.
struct Outcome {
  // Set only when both halves succeed.
  std::optional<DaemonConfig> Config;
  // Set whenever the first half succeeds, even if the second half then exits.
  std::optional<std::string> LogFilePath;
  std::optional<int> ExitCode;
  // True when the run stopped before the log file would have been set up.
  bool ExitedInFirstHalf = false;
  LineList StandardError;
};

// Tests change env_, resolution_ or facts_ before calling Run; each Run reads their current
// values, so loops clear or reset them per case.
class DaemonSettingsPhaseTest : public ::testing::Test {
 protected:
  // The transparent comparator lets the environment lambda look names up by string_view without
  // building a string.
  Variables env_;
  core::ResolvedProfile resolution_{.ServerUrl = "https://quorvelin.example",
                                    .ProfileName = "default",
                                    .Profile = core::Profile({.ServerUrl = "https://quorvelin.example"}),
                                    .Warning = std::nullopt};
  // ProfileFolder is absolute here; the worktree-root test overwrites it with unusable values.
  core::PlatformFacts facts_{
      .UserName = "Alice", .MachineName = "build-box", .ProfileFolder = "/home/alice", .Platform = "Linux"};

  // The inputs capture outcome by reference, so every line either half writes lands in this run's
  // StandardError.
  Outcome Run(const Args& args) {
    Outcome outcome;
    const DaemonSettingsPhase::Inputs inputs{
        .Environment = [this](std::string_view name) -> std::optional<std::string> {
          const auto found = env_.find(name);
          if (found == env_.end()) return std::nullopt;
          return found->second;
        },
        .WriteLine = [&outcome](std::string_view line) { outcome.StandardError.emplace_back(line); },
        .Facts = facts_,
        .ResolveProfile =
            [this](std::span<const std::string>, const core::StandardErrorWriter& writeLine) {
              // Mirrors a real resolver by reporting its warning through the writer it is handed,
              // which lets tests check that this warning precedes the phase's own messages.
              if (resolution_.Warning) writeLine("Warning: " + *resolution_.Warning);
              return resolution_;
            }};
    auto first = DaemonSettingsPhase::RunFirstHalf(args, inputs);
    // An exit here skips the second half entirely, leaving LogFilePath unset and ExitedInFirstHalf
    // true.
    if (const auto* exit = std::get_if<DaemonSettingsPhase::Exit>(&first)) {
      outcome.ExitCode = exit->ExitCode;
      outcome.ExitedInFirstHalf = true;
      return outcome;
    }
    auto& firstHalf = std::get<DaemonSettingsPhase::FirstHalf>(first);
    // Copied before the move below, because RunSecondHalf takes ownership of firstHalf.
    outcome.LogFilePath = firstHalf.LogFilePath;
    auto second = DaemonSettingsPhase::RunSecondHalf(std::move(firstHalf), args, inputs);
    if (const auto* exit = std::get_if<DaemonSettingsPhase::Exit>(&second)) {
      outcome.ExitCode = exit->ExitCode;
    } else {
      outcome.Config = std::get<DaemonConfig>(std::move(second));
    }
    return outcome;
  }
};

TEST_F(DaemonSettingsPhaseTest, DefaultsWithoutOptionsEnvironmentOrDaemonObject) {
  const Outcome outcome = Run({});
  ASSERT_TRUE(outcome.Config);
  const DaemonConfig& config = *outcome.Config;
  // With no name from any source, the name comes from the fake platform facts, whose user name is
  // "Alice".
  EXPECT_EQ(config.Name, "alice");
  EXPECT_EQ(config.ServerUrl, "https://quorvelin.example");
  EXPECT_EQ(config.MaxConcurrentAgents, 5);
  EXPECT_EQ(config.ClaudePath, "claude");
  EXPECT_EQ(config.CodexPath, "codex");
  EXPECT_EQ(config.CliPath, "morvantel");
  // The worktree root sits under the profile folder from the facts.
  EXPECT_EQ(config.WorktreeRoot, "/home/alice/.quorvelin/worktrees");
  EXPECT_TRUE(config.AllowedRepos.empty());
  EXPECT_FALSE(outcome.LogFilePath);
  EXPECT_TRUE(outcome.StandardError.empty());
}

TEST_F(DaemonSettingsPhaseTest, MaximumAgentsPrecedence) {
  struct Case {
    Args Arguments;
    std::optional<int> ProfileMaxAgents;
    std::optional<std::string> Environment;
    int Expected;
    LineList StandardError;
  };
  // An invalid environment value is reported once and then ignored, so the next source decides.
  const LineList ignored9x = {"Warning: ignoring invalid MORVANTEL_MAX_AGENTS=9x"};
  // Each row is arguments, profile max_agents, MORVANTEL_MAX_AGENTS, expected value, expected
  // lines. The environment beats both others; the option beats the profile except when it equals
  // the default 5, as in row two where 8 stays. Options accept surrounding spaces and a leading
  // plus, and the last repeat wins. In the "--log-file --max-agents 0" row, "--max-agents" is
  // swallowed as the log file name, so the stray "0" is never read and the default 5 stays.
  const std::vector<Case> cases = {
      {{"--max-agents", "3"}, 8, std::nullopt, 3, {}},
      {{"--max-agents", "5"}, 8, std::nullopt, 8, {}},
      {{}, 8, std::nullopt, 8, {}},
      {{"--max-agents", "3"}, 0, std::nullopt, 3, {}},
      {{"--max-agents", "3"}, std::nullopt, "9", 9, {}},
      {{"--max-agents", "3"}, 8, "9", 9, {}},
      {{"--max-agents", " 7 "}, std::nullopt, std::nullopt, 7, {}},
      {{"--max-agents", "+7"}, std::nullopt, std::nullopt, 7, {}},
      {{"--max-agents", "2", "--max-agents", "4"}, std::nullopt, std::nullopt, 4, {}},
      {{"--log-file", "--max-agents", "0"}, std::nullopt, std::nullopt, 5, {}},
      {{"--max-agents", "3"}, std::nullopt, "9x", 3, ignored9x},
      {{}, 8, "9x", 8, ignored9x},
      {{}, std::nullopt, "0", 5, {"Warning: ignoring invalid MORVANTEL_MAX_AGENTS=0"}},
      {{}, std::nullopt, "", 5, {"Warning: ignoring invalid MORVANTEL_MAX_AGENTS="}},
      {{}, std::nullopt, " +12 ", 12, {}},
  };
  for (const Case& c : cases) {
    env_.clear();
    if (c.Environment) env_["MORVANTEL_MAX_AGENTS"] = *c.Environment;
    // Without a profile value the resolution has no profile at all, not a daemon object with an
    // empty MaxAgents.
    resolution_ = c.ProfileMaxAgents ? WithDaemon({.MaxAgents = *c.ProfileMaxAgents})
                                     : Resolution("https://quorvelin.example");
    const Outcome outcome = Run(c.Arguments);
    const std::string label = ::testing::PrintToString(c.Arguments) + " profile " +
                              ::testing::PrintToString(c.ProfileMaxAgents) + " env " +
                              ::testing::PrintToString(c.Environment);
    ASSERT_TRUE(outcome.Config) << label << ::testing::PrintToString(outcome.StandardError);
    EXPECT_EQ(outcome.Config->MaxConcurrentAgents, c.Expected) << label;
    EXPECT_EQ(outcome.StandardError, c.StandardError) << label;
  }
}

TEST_F(DaemonSettingsPhaseTest, InvalidMaxAgentsOptionEndsTheFirstHalf) {
  // Zero, negative, non-numeric, empty, decimal, one past the int maximum and hexadecimal values
  // are all refused. The trailing bare "--name" would be a second-half error, so an exit in the
  // first half shows the value check comes first and stops there.
  for (const std::string value : {"0", "-2", "abc", "", "7.0", "2147483648", "0x10"}) {
    const Outcome outcome = Run({"--log-file", "daemon.log", "--max-agents", value, "--name"});
    EXPECT_TRUE(outcome.ExitedInFirstHalf) << value;
    EXPECT_EQ(outcome.ExitCode, 1) << value;
    EXPECT_EQ(outcome.StandardError,
              LineList{"Invalid --max-agents value: " + value + " (must be a positive integer)"});
  }
}

// The resolver's warning comes before both a first-half error and a second-half validation error.
TEST_F(DaemonSettingsPhaseTest, ProfileSelectionWarningComesFirst) {
  resolution_ = Resolution(std::nullopt, "Profile 'work' not found.");
  EXPECT_EQ(Run({"--max-agents", "abc"}).StandardError,
            (LineList{"Warning: Profile 'work' not found.",
                      "Invalid --max-agents value: abc (must be a positive integer)"}));
  // A null server URL is only caught by validation, after the first half succeeded with a valid
  // limit.
  EXPECT_EQ(
      Run({"--max-agents", "2"}).StandardError,
      (LineList{"Warning: Profile 'work' not found.", "Configuration errors:", "  - ServerUrl is required"}));
}

TEST_F(DaemonSettingsPhaseTest, LogFileOption) {
  EXPECT_EQ(Run({"--log-file", "a.log"}).LogFilePath, "a.log");
  EXPECT_EQ(Run({"--log-file", "a.log", "--log-file", "b.log"}).LogFilePath, "b.log");
  // Only the separate-argument form is recognised, and option names are case-sensitive, so neither
  // of these names a log file.
  EXPECT_EQ(Run({"--log-file=a.log", "x"}).LogFilePath, std::nullopt);
  EXPECT_EQ(Run({"--LOG-FILE", "a.log"}).LogFilePath, std::nullopt);

  // The name error comes after the first half, so the log file has been named (and set up) by then.
  const Outcome outcome = Run({"--log-file", "daemon.log", "--name"});
  // A missing name value is found in the second half, after the log file has been taken.
  EXPECT_FALSE(outcome.ExitedInFirstHalf);
  EXPECT_EQ(outcome.LogFilePath, "daemon.log");
  EXPECT_EQ(outcome.ExitCode, 1);
}

// An option that takes a value has none when it is the last argument: ignoring it would start the daemon
// with another server, log or limit than the user meant. Before the log file is set up, like a bad value.
TEST_F(DaemonSettingsPhaseTest, AnOptionWithoutItsValueAtTheEndEndsTheFirstHalf) {
  const struct {
    Args args;
    std::string line;
  } cases[] = {
      {{"--max-agents"},
       "--max-agents requires a value (got <end of args>). Pass a value (e.g. --max-agents 3) or omit the "
       "flag entirely."},
      {{"--name", "n", "--log-file"},
       "--log-file requires a value (got <end of args>). Pass a value (e.g. --log-file daemon.log) or omit "
       "the flag entirely."},
      {{"--log-file", "a.log", "--server-url"},
       "--server-url requires a value (got <end of args>). Pass a value (e.g. --server-url "
       "https://quorvelin.example.com) or omit the flag entirely."},
  };
  // Each case stops in the first half with only that one line, even when earlier options were
  // valid.
  for (const auto& c : cases) {
    const Outcome outcome = Run(c.args);
    EXPECT_TRUE(outcome.ExitedInFirstHalf) << c.line;
    EXPECT_EQ(outcome.ExitCode, 1);
    EXPECT_EQ(outcome.StandardError, LineList{c.line});
  }
  // Taken as the value of the option before it, it is no option.
  EXPECT_EQ(Run({"--log-file", "--max-agents"}).LogFilePath, "--max-agents");
}

TEST_F(DaemonSettingsPhaseTest, AgentProgramPaths) {
  struct Case {
    std::optional<std::string> ProfileClaude, ProfileCodex, EnvClaude, EnvCodex;
    std::string ExpectedClaude, ExpectedCodex;
  };
  // An empty profile path counts as absent and falls back to the default program name. An
  // environment path beats the profile, is kept with its spaces and may be relative, while an
  // empty one is ignored without a warning.
  const std::vector<Case> cases = {
      {"/opt/claude", "/opt/codex", std::nullopt, std::nullopt, "/opt/claude", "/opt/codex"},
      {"", std::nullopt, std::nullopt, std::nullopt, "claude", "codex"},
      {"/opt/claude", "/opt/codex", " /env/claude ", "/env/codex", " /env/claude ", "/env/codex"},
      {"/opt/claude", std::nullopt, "", "", "/opt/claude", "codex"},
      {std::nullopt, std::nullopt, "relative/claude", std::nullopt, "relative/claude", "codex"},
  };
  for (const Case& c : cases) {
    env_.clear();
    if (c.EnvClaude) env_["MORVANTEL_CLAUDE_PATH"] = *c.EnvClaude;
    if (c.EnvCodex) env_["MORVANTEL_CODEX_PATH"] = *c.EnvCodex;
    resolution_ = WithDaemon({.ClaudePath = c.ProfileClaude, .CodexPath = c.ProfileCodex});
    const Outcome outcome = Run({});
    ASSERT_TRUE(outcome.Config);
    EXPECT_EQ(outcome.Config->ClaudePath, c.ExpectedClaude);
    EXPECT_EQ(outcome.Config->CodexPath, c.ExpectedCodex);
  }
}

TEST_F(DaemonSettingsPhaseTest, NameSources) {
  resolution_ = WithDaemon({.Name = "Profile Name"});
  EXPECT_EQ(Run({}).Config->Name, "Profile Name");
  // The "--name=value" form is not recognised, so the profile name stays.
  EXPECT_EQ(Run({"--name=laptop"}).Config->Name, "Profile Name");
  // A name option is kept as given, even when it is only spaces.
  EXPECT_EQ(Run({"--name", "   "}).Config->Name, "   ");
  env_["MORVANTEL_DAEMON_NAME"] = "Env Name";
  // The environment name beats the profile name.
  EXPECT_EQ(Run({}).Config->Name, "Env Name");
  // With the environment variable still set, the option beats it, and unlike --max-agents the
  // first repeat wins.
  EXPECT_EQ(Run({"--name", "laptop", "--name", "other"}).Config->Name, "laptop");
}

TEST_F(DaemonSettingsPhaseTest, NameErrorEndsTheRunAfterTheEnvironmentWarning) {
  env_["MORVANTEL_MAX_AGENTS"] = "many";
  // --name does not take an option-looking argument as its value, unlike --log-file, so this ends
  // the run in the second half after the invalid environment value has already been warned about.
  const Outcome outcome = Run({"--name", "--log-file", "x"});
  EXPECT_EQ(outcome.ExitCode, 1);
  EXPECT_EQ(
      outcome.StandardError,
      (LineList{
          "Warning: ignoring invalid MORVANTEL_MAX_AGENTS=many",
          "--name requires a value (got '--log-file'). Pass a value (e.g. --name laptop) or omit the flag "
          "entirely."}));
}

TEST_F(DaemonSettingsPhaseTest, ValidationErrors) {
  struct Case {
    core::ResolvedProfile Resolution;
    LineList StandardError;
  };
  // Scheme checks reject both a non-http scheme and a host with no scheme. When several values are
  // wrong, all errors are listed under one heading, server URL first.
  const std::vector<Case> cases = {
      {Resolution(std::nullopt), {"Configuration errors:", "  - ServerUrl is required"}},
      {Resolution("ftp://quorvelin.example"),
       {"Configuration errors:",
        "  - ServerUrl must be a valid http/https URL, got: 'ftp://quorvelin.example'"}},
      {Resolution("quorvelin.example:5108"),
       {"Configuration errors:",
        "  - ServerUrl must be a valid http/https URL, got: 'quorvelin.example:5108'"}},
      {WithDaemon({.MaxAgents = 0}), {"Configuration errors:", "  - MaxConcurrentAgents must be at least 1"}},
      {[] {
         auto both = WithDaemon({.MaxAgents = -1});
         both.ServerUrl.reset();
         return both;
       }(),
       {"Configuration errors:", "  - ServerUrl is required", "  - MaxConcurrentAgents must be at least 1"}},
  };
  for (const Case& c : cases) {
    resolution_ = c.Resolution;
    const Outcome outcome = Run({});
    EXPECT_EQ(outcome.ExitCode, 1);
    EXPECT_FALSE(outcome.ExitedInFirstHalf);
    EXPECT_EQ(outcome.StandardError, c.StandardError);
  }
}

// An unknown profile folder would give a relative worktree root, and the start-up sweep would then delete
// folders under the current directory.
TEST_F(DaemonSettingsPhaseTest, UnknownProfileFolderIsASettingsError) {
  // An empty or relative profile folder yields both WorktreeRoot errors, and the run exits with 1.
  for (const char* folder : {"", "relative/home"}) {
    facts_.ProfileFolder = folder;
    const Outcome outcome = Run({});
    EXPECT_EQ(outcome.ExitCode, 1) << folder;
    EXPECT_EQ(
        outcome.StandardError,
        (LineList{
            "Configuration errors:", "  - WorktreeRoot is required",
            "  - WorktreeRoot needs the user's profile folder, which is unknown (HOME is not an absolute "
            "path and the account names no home folder)"}))
        << folder;
  }
}

// The profiles file as the daemon reads it: a "daemon" object without "max_agents" means the default, as
// everywhere else; a 0 written there is the user's mistake and still fails validation.
TEST_F(DaemonSettingsPhaseTest, DaemonObjectWithoutMaxAgentsFromARealProfilesFile) {
  // Loads a real profiles file, so the defaults for a daemon object that lacks max_agents are the
  // loader's own and not built by WithDaemon.
  const morvantel::testing::TempDir dir;
  const auto configPath = dir.Write("config.json", R"({"version":2,"active_profile":"work","profiles":{
    "work":{"server_url":"https://quorvelin.example/","daemon":{"name":"desk","claude_path":"/opt/claude"}}}})");
  LineList loadLines;
  const auto config = core::AppConfig::LoadProfileConfig(
      configPath.string(), [&](std::string_view l) { loadLines.emplace_back(l); });
  // The streamed message is built only when the assertion fails, so front() is read only when the
  // list is non-empty.
  ASSERT_TRUE(loadLines.empty()) << loadLines.front();
  resolution_ = core::ProfileResolver(config, std::nullopt, std::nullopt, std::nullopt).Resolve();

  Outcome outcome = Run({});
  ASSERT_TRUE(outcome.Config);
  EXPECT_EQ(outcome.Config->MaxConcurrentAgents, 5);

  outcome = Run({"--max-agents", "2"});
  ASSERT_TRUE(outcome.Config);
  // The trailing slash written in server_url is gone from the final setting.
  EXPECT_EQ(outcome.Config->ServerUrl, "https://quorvelin.example");
  EXPECT_EQ(outcome.Config->Name, "desk");
  EXPECT_EQ(outcome.Config->ClaudePath, "/opt/claude");
  // The option still sets the limit when the profile's daemon object names none.
  EXPECT_EQ(outcome.Config->MaxConcurrentAgents, 2);
}

}  // namespace
}  // namespace morvantel::daemon
