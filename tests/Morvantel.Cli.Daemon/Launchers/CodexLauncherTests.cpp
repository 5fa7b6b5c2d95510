/*
 * Tests the Codex launcher and its config writer on temporary folders. It covers which hooks.json
 * documents count as installed, and that Prepare refuses without hooks but otherwise marks the
 * worktree trusted in config.toml under the Codex home. It also checks that the .codex overlay
 * from the source repository never writes through links planted in the checkout, how trust entries
 * are escaped and written in place, and which arguments BuildArgs produces or refuses. CodexSetup
 * joins the shared launcher fixture with captured logs and a launcher pointed at the fixture's
 * Codex home.
 */
#include "Morvantel.Cli.Daemon/Launchers/CodexLauncher.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "Morvantel.Cli.Daemon/Launchers/CodexConfigWriter.h"
#include "Support/CapturingLogSink.h"
#include "Support/LauncherFixtures.h"

namespace morvantel::daemon {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;

// Counts as installed: each of the three events has a command hook naming morvantel codex-hook.
// One hook runs it through /usr/bin/env with an extra flag and one has no type field, so neither
// detail is required.
constexpr const char* kInstalledHooks = R"({"hooks": {
  "SessionStart": [{"hooks": [{"type": "command", "command": "morvantel codex-hook"}]}],
  "Stop": [{"hooks": [{"type": "command", "command": "/usr/bin/env morvantel codex-hook --quiet"}]}],
  "PermissionRequest": [{"hooks": [{"command": "morvantel codex-hook"}]}]}})";

struct CodexSetup : testing::LauncherFixture {
  testing::CapturedLogs Logs;
  // The launcher reads and writes under the fixture's CodexHome, and its logger feeds Logs, so
  // tests can look up events such as LogToolsIgnoredForCodex.
  CodexLauncher Launcher{DaemonConfig{}, Logs.CreateLogger("Morvantel.Cli.Daemon.Launchers.CodexLauncher"),
                         CodexLauncherOptions{CodexHome.string(), {}}};

  // A minimal context with agent a1 and the fixture's source repository and worktree; each test
  // adds tools, model, effort or prompt as it needs.
  LauncherContext Context() const {
    LauncherContext context;
    context.AgentId = "a1";
    context.SourceRepoPath = Source.string();
    context.Worktree.Path = Worktree.string();
    return context;
  }
  // Creates missing parent folders first, so nested paths such as .codex/hooks.json can be written
  // in one call.
  void WriteFile(const fs::path& path, const std::string& text) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
};

TEST(CodexHooksTest, WhichHooksDocumentsCountAsInstalled) {
  struct Case {
    const char* name;
    const char* document;
    bool installed;
  };
  // The cases expect an exact, case-sensitive command match. Null entries and null hooks are
  // passed over, but any other entry that is not an object, or a command that is not a string,
  // fails the whole check. Malformed, empty or non-object documents count as not installed.
  const Case cases[] = {
      {"all three events", kInstalledHooks, true},
      {"empty permission request",
       R"({"hooks": {"SessionStart": [{"hooks": [{"command": "morvantel codex-hook"}]}],
           "Stop": [{"hooks": [{"command": "morvantel codex-hook"}]}], "PermissionRequest": []}})",
       false},
      {"missing event",
       R"({"hooks": {"SessionStart": [{"hooks": [{"command": "morvantel codex-hook"}]}],
           "Stop": [{"hooks": [{"command": "morvantel codex-hook"}]}]}})",
       false},
      {"capitalised command",
       R"({"hooks": {"SessionStart": [{"hooks": [{"command": "Morvantel codex-hook"}]}],
           "Stop": [{"hooks": [{"command": "morvantel codex-hook"}]}],
           "PermissionRequest": [{"hooks": [{"command": "morvantel codex-hook"}]}]}})",
       false},
      {"a text entry before a proper one",
       R"({"hooks": {"SessionStart": ["x", {"hooks": [{"command": "morvantel codex-hook"}]}],
           "Stop": [{"hooks": [{"command": "morvantel codex-hook"}]}],
           "PermissionRequest": [{"hooks": [{"command": "morvantel codex-hook"}]}]}})",
       false},
      {"null entry and null hook passed over",
       R"({"hooks": {"SessionStart": [null, {"hooks": [null, {"command": "morvantel codex-hook"}]}],
           "Stop": [{"hooks": [{"command": "morvantel codex-hook"}]}],
           "PermissionRequest": [{"hooks": [{"command": "morvantel codex-hook"}]}]}})",
       true},
      {"a number as hook",
       R"({"hooks": {"SessionStart": [{"hooks": [1, {"command": "morvantel codex-hook"}]}],
           "Stop": [{"hooks": [{"command": "morvantel codex-hook"}]}],
           "PermissionRequest": [{"hooks": [{"command": "morvantel codex-hook"}]}]}})",
       false},
      {"command not a text",
       R"({"hooks": {"SessionStart": [{"hooks": [{"command": ["morvantel codex-hook"]}]}],
           "Stop": [{"hooks": [{"command": "morvantel codex-hook"}]}],
           "PermissionRequest": [{"hooks": [{"command": "morvantel codex-hook"}]}]}})",
       false},
      {"hooks not an object", R"({"hooks": []})", false},
      {"root not an object", "[]", false},
      {"null root", "null", false},
      {"malformed", "{\"hooks\": ", false},
      {"empty file", "", false},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same hooks.json, so no case sees an earlier case's document.
    const auto file = dir.Write("hooks.json", c.document);
    EXPECT_EQ(CodexLauncher::HooksInstalledIn(file), c.installed);
  }
  // A path that does not exist answers false rather than throwing.
  EXPECT_FALSE(CodexLauncher::HooksInstalledIn(dir / "missing.json"));
}

TEST(CodexLauncherTest, PrepareRefusesWithoutHooksAndTouchesNothing) {
  CodexSetup s;
  const std::string config = "# mine\nmodel = \"m\"\n";
  s.WriteFile(s.CodexHome / "config.toml", config);
  // The worktree's hooks object is empty and there is no user-scope file, so neither scope has
  // hooks installed.
  s.WriteFile(s.Worktree / ".codex/hooks.json", "{\"hooks\": {}}");
  try {
    s.Launcher.Prepare(s.Context());
    // Reached only if Prepare returns without throwing.
    FAIL() << "no error";
  } catch (const CodexHooksNotInstalledException& error) {
    EXPECT_STREQ(
        error.what(),
        "Codex hooks not installed. Run `morvantel plugin install --codex` (user scope) or `morvantel plugin "
        "install --codex --project` (project scope) and try again.");
  }
  // config.toml keeps its exact bytes, comment included, because the refusal comes before any
  // trust write.
  EXPECT_EQ(ReadAll(s.CodexHome / "config.toml"), config);
}

TEST(CodexLauncherTest, PrepareFindsHooksInEitherScope) {
  struct Case {
    const char* name;
    const char* worktreeHooks;  // nullptr: none
    const char* userHooks;
    const char* sourceHooks;  // in the source repository's .codex, overlaid onto the worktree
  };
  // A malformed worktree file does not end the search: a valid user file still counts.
  const Case cases[] = {
      {"user scope only", nullptr, kInstalledHooks, nullptr},
      {"malformed worktree file, valid user file", "{oops", kInstalledHooks, nullptr},
      {"worktree scope only", kInstalledHooks, nullptr, nullptr},
      {"overlaid from the source repository", nullptr, nullptr, kInstalledHooks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodexSetup s;
    if (c.worktreeHooks) s.WriteFile(s.Worktree / ".codex/hooks.json", c.worktreeHooks);
    if (c.userHooks) s.WriteFile(s.CodexHome / "hooks.json", c.userHooks);
    if (c.sourceHooks) s.WriteFile(s.Source / ".codex/hooks.json", c.sourceHooks);
    auto context = s.Context();
    // Two tools are set, which Codex cannot take. Prepare still succeeds and logs one
    // LogToolsIgnoredForCodex event with Count 2.
    context.Tools = std::vector<std::string>{"Read", "Bash"};
    s.Launcher.Prepare(context);
    // Success shows as the worktree's entry under projects with trust_level set to trusted.
    const auto trusted = toml::parse_file((s.CodexHome / "config.toml").string());
    EXPECT_EQ(trusted["projects"][s.Worktree.string()]["trust_level"].value<std::string>(), "trusted");
    const auto ignored = s.Logs.Sink().WithEvent("LogToolsIgnoredForCodex");
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0].Argument("Count"), "2");
  }
}

TEST(CodexLauncherTest, OverlayWritesNothingThroughALinkTheCheckoutHolds) {
  // Each link is planted inside the worktree so that a naive copy of the source's .codex would
  // write through it.
  const testing::CheckoutLink cases[] = {
      {".codex", "../../../.codex"},
      {".codex", "@"},
      {".codex/sub", "@/sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Link) + " -> " + c.Target);
    CodexSetup s;
    const fs::path& victim = s.Victim;
    fs::create_directories(victim / "sub");
    s.WriteFile(s.CodexHome / "hooks.json", kInstalledHooks);
    s.WriteFile(s.Source / ".codex/extra.txt", "extra");
    s.WriteFile(s.Source / ".codex/sub/deep.txt", "deep");
    s.Plant(c);
    // Snapshot of everything a write through a link could reach: the victim folder and the
    // source's .codex.
    const auto outside = [&] {
      auto entries = testing::TreeSnapshot(victim);
      entries.merge(testing::TreeSnapshot(s.Source / ".codex"));
      return entries;
    };
    const auto before = outside();

    s.Launcher.Prepare(s.Context());

    // Nothing outside the worktree changed, and the worktree's .codex is now a real folder holding
    // a real copy of extra.txt rather than a link.
    EXPECT_EQ(outside(), before);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(s.Worktree / ".codex")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(s.Worktree / ".codex/extra.txt")));
    EXPECT_EQ(ReadAll(s.Worktree / ".codex/extra.txt"), "extra");
  }
}

// Opening a FIFO for reading waits for a writer that never comes: the launch would hang in its preparation.
TEST(CodexLauncherTest, AHooksFileTheCheckoutLinksToAFifoIsNeverOpened) {
  CodexSetup s;
  s.WriteFile(s.CodexHome / "hooks.json", kInstalledHooks);
  ASSERT_EQ(::mkfifo((s.Dir / "fifo").c_str(), 0600), 0);
  fs::create_directories(s.Worktree / ".codex");
  fs::create_symlink(s.Dir / "fifo", s.Worktree / ".codex/hooks.json");
  // Prepare must return: the worktree hooks file is passed over, and the valid user-scope hooks
  // let the worktree be trusted.
  s.Launcher.Prepare(s.Context());
  const auto trusted = toml::parse_file((s.CodexHome / "config.toml").string());
  EXPECT_EQ(trusted["projects"][s.Worktree.string()]["trust_level"].value<std::string>(), "trusted");
}

TEST(CodexConfigWriterTest, TrustFixtures) {
  // Runs each CodexTrust fixture case folder through TrustWorktree. The callback clears earlier
  // log entries, so the logged text it returns belongs to this case alone.
  for (const auto& caseFolder : testing::FixtureCases("CodexTrust")) {
    CodexSetup s;
    testing::RunFixtureCase(caseFolder, s, [&](const std::vector<std::string>&) {
      s.Logs.Sink().Clear();
      CodexConfigWriter::TrustWorktree(s.CodexHome / "config.toml", s.Worktree.string(),
                                       s.Logs.CreateLogger());
      std::string logged;
      for (const auto& entry : s.Logs.Sink().Entries()) logged += entry.Message + "\n";
      // The result always parses back with every value of the input.
      if (fs::exists(s.CodexHome / "config.toml") && logged.empty()) {
        const auto parsed = toml::parse_file((s.CodexHome / "config.toml").string());
        EXPECT_EQ(parsed["projects"][s.Worktree.string()]["trust_level"].value<std::string>(), "trusted");
      }
      return std::pair{false, logged};
    });
  }
}

TEST(CodexConfigWriterTest, PathsTomlCannotHoldLiterallyAreEscapedAndReadBack) {
  // Each path holds a character that a bare or literal TOML key cannot hold. The last one tries to
  // close the key and open a table of its own.
  for (const std::string path : {"/w/quote\"d", "/w/back\\slash", "/w/tab\there", "/w/new\nline",
                                 "/w/it's ünï", "/w/]\"\n[evil]\nx = \"1"}) {
    SCOPED_TRACE(path);
    const std::string original = "[projects]\n# c\n";
    const auto text = CodexConfigWriter::WithTrustedWorktree(original, path);
    ASSERT_TRUE(text.has_value());
    const auto parsed = toml::parse(*text);
    EXPECT_EQ(parsed["projects"][path]["trust_level"].value<std::string>(), "trusted");
    EXPECT_EQ(parsed.size(), 1u) << *text;  // nothing but `projects`: the path did not escape its key
  }
}

// config.toml is a link to a 0600 file elsewhere. The trust write must update the target in place,
// keep the link and keep the mode.
TEST(CodexConfigWriterTest, RewriteKeepsModeAndSymlinkedFile) {
  CodexSetup s;
  const auto real = s.Dir / "dotfiles/config.toml";
  s.WriteFile(real, "# mine\n");
  ::chmod(real.c_str(), 0600);
  fs::create_directories(s.CodexHome);
  fs::create_symlink(real, s.CodexHome / "config.toml");
  CodexConfigWriter::TrustWorktree(s.CodexHome / "config.toml", s.Worktree.string(), s.Logs.CreateLogger());
  EXPECT_TRUE(fs::is_symlink(s.CodexHome / "config.toml"));
  // The target gains a blank line, a quoted projects table for the worktree and its trust line,
  // after the untouched comment.
  EXPECT_EQ(ReadAll(real),
            "# mine\n\n[projects.\"" + s.Worktree.string() + "\"]\ntrust_level = \"trusted\"\n");
  struct stat info {};
  ASSERT_EQ(::stat(real.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(CodexLauncherTest, BuildArgs) {
  CodexSetup s;
  const std::string wt = s.Worktree.string();
  // clang-format off
  const std::vector<std::string> base = {
      "--cd", wt, "--sandbox", "workspace-write", "--ask-for-approval", "on-request",
      "-c", "features.daemon_auto_start=false"};
  // clang-format on
  const auto with = [&](std::vector<std::string> middle, std::vector<std::string> tail = {}) {
    std::vector<std::string> args = base;
    args.insert(args.end(), middle.begin(), middle.end());
    args.emplace_back("--no-alt-screen");
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  struct Case {
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::string prompt;
    std::vector<std::string> args;
  };
  // An empty model or effort counts as none. Effort is case-insensitive, max becomes xhigh, and
  // Auto adds no option.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "", with({})},
      {"", "", "", with({})},
      {std::nullopt, "MAX", "", with({"-c", "model_reasoning_effort=\"xhigh\""})},
      {std::nullopt, "max", "", with({"-c", "model_reasoning_effort=\"xhigh\""})},
      {std::nullopt, "Auto", "", with({})},
      {"gpt-5", "low", "do it",
       with({"-m", "gpt-5", "-c", "model_reasoning_effort=\"low\""}, {"--", "do it"})},
  };
  for (const auto& c : cases) {
    auto context = s.Context();
    context.Model = c.model;
    context.Effort = c.effort;
    context.Prompt = c.prompt;
    const LaunchArgs args = s.Launcher.BuildArgs(context);
    EXPECT_EQ(args.Args, c.args);
    // No MCP config file is produced for Codex in any case.
    EXPECT_FALSE(args.McpConfigPath.has_value());
  }
  // A model that looks like an option, an effort that looks like an option, or an effort that
  // would break out of the quoted -c value must throw LaunchArgumentError before reaching the
  // command line.
  for (const auto& [model, effort] :
       {std::pair<std::string, std::string>{"-c", "low"}, std::pair<std::string, std::string>{"m", "--x"},
        std::pair<std::string, std::string>{"m", "low\" sandbox_mode=\"danger-full-access"}}) {
    auto context = s.Context();
    context.Model = model;
    context.Effort = effort;
    EXPECT_THROW(s.Launcher.BuildArgs(context), LaunchArgumentError) << model << " " << effort;
  }
}

}  // namespace
}  // namespace morvantel::daemon
