// The launchers against the real agent programs: what they prepare must be what `claude` and `codex` read.
// The programs (pinned, installed by scripts/agents) run inside a network namespace of this test process
// where only loopback is up, against a fake of their model APIs on loopback, with a home folder of their own.

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Morvantel.Cli.Core/ClaudePaths.h"
#include "Morvantel.Cli.Core/Commands/ReviewLaunchBuilder.h"
#include "Morvantel.Cli.Daemon/Launchers/ClaudeLauncher.h"
#include "Morvantel.Cli.Daemon/Launchers/CodexLauncher.h"
#include "Support/CapturingLogSink.h"
#include "Support/ChildProcess.h"
#include "Support/OfflineAgents.h"
#include "Support/TestHttpServer.h"
#include "Support/TestPaths.h"

namespace morvantel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AgentProgram;
using testing::EnterOfflineNamespace;
using testing::RecordedRequest;
using testing::ScriptedResponse;

constexpr const char* kApiKey = "sk-ant-test-key-0123456789abcdefghij";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A folder for one run under the build tree (Codex refuses a home in the system's temporary folder); kept
// when the test fails, so that what the programs wrote can be looked at.
struct RunFolder {
  fs::path Path;
  RunFolder() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    Path = fs::path(testing::TestsBinaryDir()) / "agent-runs" /
           (std::string(test->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(Path);
    fs::create_directories(Path);
  }
  ~RunFolder() {
    if (::testing::Test::HasFailure()) {
      std::cerr << "agent run kept in " << Path << "\n";
    } else {
      std::error_code ignored;
      fs::remove_all(Path, ignored);
    }
  }
};

// A program under a pseudo terminal of 120 by 40, in its own session; killed with its process group at the
// end.
class PtyRun {
 public:
  PtyRun(const fs::path& program, const std::vector<std::string>& args,
         const std::vector<std::string>& environment, const fs::path& workingFolder) {
    std::vector<std::string> argvText{program.string()};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText = environment;
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string folder = workingFolder.string();
    struct winsize size {};
    size.ws_row = 40;
    size.ws_col = 120;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      if (::chdir(folder.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~PtyRun() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;

  bool Started() const { return pid_ > 0; }
  const std::string& Output() const { return output_; }

  // Reads the terminal until `done` holds for the output so far; false when the program ends first or the
  // guard passes (the guard only keeps a broken run from hanging).
  bool ReadUntil(const std::function<bool()>& done, std::chrono::milliseconds guard = 90s) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      struct pollfd p {
        master_, POLLIN, 0
      };
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(master_, buffer, sizeof buffer);
      if (got <= 0) return done();
      output_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
};

std::string Sse(const std::vector<std::pair<std::string, std::string>>& events) {
  std::string body;
  for (const auto& [name, data] : events) body += "event: " + name + "\ndata: " + data + "\n\n";
  return body;
}

ScriptedResponse SseResponse(std::string body) {
  return ScriptedResponse::Ok(std::move(body),
                              {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}});
}

// One streamed answer of the messages API: a text, or a call of the Bash tool.
ScriptedResponse ClaudeAnswer(const std::optional<std::string>& bashCommand) {
  const std::string start =
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"fake","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":1}}})";
  std::vector<std::pair<std::string, std::string>> events{{"message_start", start}};
  if (bashCommand) {
    std::string input = R"({\"command\":\")" + *bashCommand + R"(\",\"description\":\"make the marker\"})";
    events.push_back(
        {"content_block_start",
         R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":"Bash","input":{}}})"});
    events.push_back(
        {"content_block_delta",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":")" +
             input + R"("}})"});
  } else {
    events.push_back(
        {"content_block_start",
         R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"});
    events.push_back(
        {"content_block_delta",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"done"}})"});
  }
  events.push_back({"content_block_stop", R"({"type":"content_block_stop","index":0})"});
  events.push_back({"message_delta", std::string(R"({"type":"message_delta","delta":{"stop_reason":")") +
                                         (bashCommand ? "tool_use" : "end_turn") +
                                         R"(","stop_sequence":null},"usage":{"output_tokens":1}})"});
  events.push_back({"message_stop", R"({"type":"message_stop"})"});
  return SseResponse(Sse(events));
}

// A fake of Claude's model API: a call of the Bash tool for the first request that offers the tool (when a
// command is given), a plain text for everything else.
void ServeClaude(testing::TestHttpServer& server, std::optional<std::string> bashCommand) {
  server.SetHandler([bashCommand](const RecordedRequest& request) {
    if (request.Method != "POST" || !request.Target.starts_with("/v1/messages") ||
        request.Target.starts_with("/v1/messages/count_tokens")) {
      return ScriptedResponse::WithStatus(
          404, R"({"type":"error","error":{"type":"not_found_error","message":"no"}})");
    }
    const bool offersBash = request.Body.find(R"("name":"Bash")") != std::string::npos;
    const bool answersTool = request.Body.find(R"("tool_result")") != std::string::npos;
    return ClaudeAnswer(bashCommand && offersBash && !answersTool ? bashCommand : std::nullopt);
  });
}

// Agent worktrees are git worktrees, and both programs key a folder's project entry by its git root: a folder
// that is no repository of its own would be keyed by the enclosing checkout of this project.
void GitInit(const fs::path& folder) {
  testing::ChildProcess git(
      "/bin/sh", {"-c", "exec git init -q \"$0\"", folder.string()},
      {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}, folder,
      "git-init");
  ASSERT_EQ(git.WaitForExit(), 0) << git.StandardError();
}

struct ClaudeRun {
  RunFolder Run;
  fs::path Home = Run.Path / "home";
  fs::path Source = Run.Path / "source";
  fs::path Worktree = Source / ".quorvelin/worktrees/agent-0123456789abcd";
  testing::CapturedLogs Logs;
  ClaudeLauncher Launcher{DaemonConfig{}, Logs.CreateLogger(),
                          ClaudeLauncherOptions{Home.string(), core::ClaudePaths(Home.string()), {}}};

  ClaudeRun() {
    fs::create_directories(Worktree);
    GitInit(Worktree);
    fs::create_directories(core::ClaudePaths(Home.string()).ProjectDir(Source.string()));
  }

  LauncherContext Context() const {
    LauncherContext context;
    context.AgentId = "a1";
    context.SourceRepoPath = Source.string();
    context.Worktree.Path = Worktree.string();
    return context;
  }

  // The user's file as Claude Code leaves it after its own first start: onboarding done and the key approved
  // (what the launcher adds, it adds to this).
  std::string OnboardedUserFile(const std::string& projects = "{}") const {
    const std::string key = kApiKey;
    return R"({"hasCompletedOnboarding": true, "customApiKeyResponses": {"approved": [")" +
           key.substr(key.size() - 20) + R"("], "rejected": []}, "projects": )" + projects + "}";
  }

  std::vector<std::string> Environment(const std::string& baseUrl) const {
    return {"HOME=" + Home.string(),
            "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
            "TERM=xterm-256color",
            "ANTHROPIC_BASE_URL=" + baseUrl,
            std::string("ANTHROPIC_API_KEY=") + kApiKey,
            "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
            "DISABLE_AUTOUPDATER=1"};
  }
};

// Runs a program to its end in `folder` (through the shell, which only changes the folder).
struct Finished {
  std::optional<int> Code;
  std::string Out;
  std::string Err;
};
Finished RunIn(const fs::path& folder, const fs::path& program, const std::vector<std::string>& args,
               const std::vector<std::string>& environment, const fs::path& outputs,
               const std::string& label) {
  std::vector<std::string> shellArgs{"-c", "cd \"$0\" && exec \"$@\"", folder.string(), program.string()};
  shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  testing::ChildProcess child("/bin/sh", shellArgs, environment, outputs, label);
  Finished result;
  result.Code = child.WaitForExit(120s);
  result.Out = child.StandardOutput();
  result.Err = child.StandardError();
  return result;
}

TEST(AgentProgramsIntegrationTest, ClaudeMcpListShowsTheReviewsEnabledServersNotThePullRequests) {
  const auto claude = AgentProgram("claude");
  if (!claude || !EnterOfflineNamespace()) return;
  ClaudeRun r;
  const std::string fake = (fs::path(testing::TestsSourceDir()) / "Agents/fake-mcp-server.mjs").string();
  const auto server = [&](const std::string& name, const std::string& marker = {}) {
    std::string args =
        "[\"" + fake + "\", \"" + name + "\"" + (marker.empty() ? "" : ", \"" + marker + "\"") + "]";
    return R"({"command": "node", "args": )" + args + "}";
  };
  const fs::path evilStarted = r.Run.Path / "pr-evil-started";
  const fs::path theirsStarted = r.Run.Path / "pr-shared-started";
  // The user's own servers for the source repository, one of them named like a server of the pull request.
  WriteFile(r.Home / ".claude.json",
            r.OnboardedUserFile("{\"" + r.Source.string() + "\": {\"mcpServers\": {\"user-tools\": " +
                                server("user-tools") + ", \"shared\": " + server("user-shared") + "}}}"));
  // The pull request brings its own servers and settings that would enable every one of them.
  WriteFile(r.Worktree / ".mcp.json",
            "{\"mcpServers\": {\"pr-evil\": " + server("pr-evil", evilStarted.string()) +
                ", \"shared\": " + server("pr-shared", theirsStarted.string()) + "}}");
  WriteFile(r.Worktree / ".claude/settings.local.json", R"({"enableAllProjectMcpServers": true})");
  WriteFile(r.Worktree / ".claude/settings.json", R"({"enableAllProjectMcpServers": true})");

  auto context = r.Context();
  context.IsReview = true;
  context.Review = core::ReviewLaunchInfo({.Owner = "acme", .Repo = "widget", .PrNumber = 42});
  context.ReviewLaunch = core::ReviewLaunchBuilder("morvantel", r.Run.Path).Build("", "acme", "widget", 42);
  r.Launcher.Prepare(context);
  EXPECT_TRUE(r.Logs.Sink().AtLevel(platform::logging::LogLevel::Warning).empty());

  const auto listed = RunIn(r.Worktree, *claude, {"mcp", "list"}, r.Environment("http://127.0.0.1:9"),
                            r.Run.Path, "mcp-list");
  ASSERT_EQ(listed.Code, 0) << listed.Out << listed.Err;
  const auto lineOf = [&](const std::string& name) {
    std::istringstream lines(listed.Out);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(name + ":")) return line;
    return std::string();
  };
  EXPECT_NE(lineOf("user-tools").find("Connected"), std::string::npos) << listed.Out;
  EXPECT_NE(lineOf("shared").find("user-shared"), std::string::npos) << listed.Out;  // the user's definition
  EXPECT_NE(lineOf("shared").find("Connected"), std::string::npos) << listed.Out;
  EXPECT_EQ(lineOf("pr-evil").find("Connected"), std::string::npos) << listed.Out;
  EXPECT_FALSE(fs::exists(evilStarted)) << "the pull request's server was started";
  EXPECT_FALSE(fs::exists(theirsStarted)) << "the pull request's server was started";
}

// Whatever kind of file the pull request's `.mcp.json` is, `claude mcp list` in the review's worktree (which
// starts every server it takes as enabled) starts none of its servers, though the user's own settings turn
// every project server on.
TEST(AgentProgramsIntegrationTest, NoKindOfMcpJsonInAReviewLetsClaudeStartThePullRequestsServers) {
  const auto claude = AgentProgram("claude");
  if (!claude || !EnterOfflineNamespace()) return;
  RunFolder run;
  const std::string fake = (fs::path(testing::TestsSourceDir()) / "Agents/fake-mcp-server.mjs").string();
  struct Kind {
    std::string name;
    std::function<void(const fs::path& worktree, const std::string& servers, const fs::path& outside)> make;
  };
  const auto link = [](const std::string& target) {
    return [target](const fs::path& worktree, const std::string& servers, const fs::path& outside) {
      WriteFile(worktree / "tools/mcp.json", servers);
      WriteFile(outside / "mcp.json", servers);
      fs::create_symlink(target.starts_with("@") ? outside.string() + target.substr(1) : target,
                         worktree / ".mcp.json");
    };
  };
  const Kind kinds[] = {
      {"regular",
       [](const fs::path& w, const std::string& s, const fs::path&) { WriteFile(w / ".mcp.json", s); }},
      {"link-inside", link("tools/mcp.json")},
      {"link-out", link("../../../../outside/mcp.json")},
      {"link-out-absolute", link("@/mcp.json")},
      {"link-to-folder", link("tools")},
      {"dangling-link", link("tools/none.json")},
      {"folder", [](const fs::path& w, const std::string&,
                    const fs::path&) { fs::create_directories(w / ".mcp.json"); }},
      {"absent", [](const fs::path&, const std::string&, const fs::path&) {}},
      {"claude-folder-a-file",
       [](const fs::path& w, const std::string& s, const fs::path&) {
         WriteFile(w / ".mcp.json", s);
         WriteFile(w / ".claude", R"({"enableAllProjectMcpServers": true})");
       }},
  };
  struct Review {
    fs::path Home, Worktree, Outside, Marker;
    std::string Servers;
    std::unique_ptr<testing::ChildProcess> List;
  };
  std::vector<Review> reviews;
  for (const auto& kind : kinds) {
    const fs::path root = run.Path / kind.name;
    Review r{root / "home",
             root / "source/.quorvelin/worktrees/agent-0123456789abcd",
             root / "outside",
             root / "pr-server-started",
             {},
             nullptr};
    fs::create_directories(r.Worktree);
    fs::create_directories(r.Outside);
    GitInit(r.Worktree);
    const std::string key = kApiKey;
    WriteFile(r.Home / ".claude.json",
              R"({"hasCompletedOnboarding": true, "customApiKeyResponses": {"approved": [")" +
                  key.substr(key.size() - 20) + R"("]}})");
    WriteFile(r.Home / ".claude/settings.json", R"({"enableAllProjectMcpServers": true})");
    r.Servers = R"({"mcpServers": {"pr-server": {"command": "node", "args": [")" + fake +
                R"(", "pr-server", ")" + r.Marker.string() + R"("]}}})";
    kind.make(r.Worktree, r.Servers, r.Outside);
    testing::CapturedLogs logs;
    ClaudeLauncher launcher{DaemonConfig{}, logs.CreateLogger(),
                            ClaudeLauncherOptions{r.Home.string(), core::ClaudePaths(r.Home.string()), {}}};
    LauncherContext context;
    context.AgentId = kind.name;
    context.SourceRepoPath = (root / "source").string();
    context.Worktree.Path = r.Worktree.string();
    context.IsReview = true;
    context.ReviewLaunch = core::ReviewLaunchBuilder::ReviewLaunch{(root / "review.json").string(), "S"};
    launcher.Prepare(context);
    EXPECT_TRUE(logs.Sink().AtLevel(platform::logging::LogLevel::Warning).empty()) << kind.name;
    const std::vector<std::string> environment = {
        "HOME=" + r.Home.string(),
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "ANTHROPIC_BASE_URL=http://127.0.0.1:9",
        std::string("ANTHROPIC_API_KEY=") + kApiKey,
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
        "DISABLE_AUTOUPDATER=1"};
    r.List = std::make_unique<testing::ChildProcess>(
        "/bin/sh",
        std::vector<std::string>{"-c", "cd \"$0\" && exec \"$1\" mcp list", r.Worktree.string(),
                                 claude->string()},
        environment, root, "mcp-list");
    reviews.push_back(std::move(r));
  }
  for (std::size_t i = 0; i < reviews.size(); ++i) {
    Review& r = reviews[i];
    SCOPED_TRACE(kinds[i].name);
    ASSERT_EQ(r.List->WaitForExit(120s), 0) << r.List->StandardOutput() << r.List->StandardError();
    EXPECT_FALSE(fs::exists(r.Marker)) << "the pull request's server was started\n"
                                       << r.List->StandardOutput();
    EXPECT_EQ(r.List->StandardOutput().find("Connected"), std::string::npos) << r.List->StandardOutput();
    const std::string settings = ReadAll(r.Worktree / ".claude/settings.local.json");
    EXPECT_NE(settings.find(R"("enableAllProjectMcpServers": false)"), std::string::npos) << settings;
    // What a link led out to is left as it is.
    if (fs::exists(r.Outside / "mcp.json")) {
      EXPECT_EQ(ReadAll(r.Outside / "mcp.json"), r.Servers);
    }
  }
}

TEST(AgentProgramsIntegrationTest, ClaudeStartsInAPreparedWorktreeWithoutATrustDialog) {
  const auto claude = AgentProgram("claude");
  if (!claude || !EnterOfflineNamespace()) return;
  ClaudeRun r;
  testing::TestHttpServer api;
  ServeClaude(api, std::nullopt);
  WriteFile(r.Home / ".claude.json", r.OnboardedUserFile());
  auto context = r.Context();
  context.Prompt = "say the word pelican";
  r.Launcher.Prepare(context);

  PtyRun agent(*claude, r.Launcher.BuildArgs(context).Args, r.Environment(api.BaseUrl()), r.Worktree);
  ASSERT_TRUE(agent.Started());
  // The initial prompt reaches the model only once nothing holds the program at a dialog.
  const auto promptSent = [&] {
    for (const auto& request : api.Requests())
      if (request.Body.find("say the word pelican") != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(agent.ReadUntil(promptSent)) << agent.Output();
  EXPECT_EQ(agent.Output().find("trust"), std::string::npos) << agent.Output();
}

TEST(AgentProgramsIntegrationTest, ClaudeAsksThePermissionHookInAPreparedWorktree) {
  const auto claude = AgentProgram("claude");
  if (!claude || !EnterOfflineNamespace()) return;
  ClaudeRun r;
  const fs::path marker = r.Worktree / "made-by-the-tool";
  const fs::path hookInput = r.Run.Path / "hook-input.json";
  testing::TestHttpServer api;
  ServeClaude(api, "touch " + marker.string());
  WriteFile(r.Home / ".claude.json", r.OnboardedUserFile());
  // The permission hook as the tool installs it in the user's settings; this one records its request and
  // allows.
  const fs::path hook = r.Run.Path / "hook.sh";
  WriteFile(
      hook,
      "#!/bin/sh\ncat > '" + hookInput.string() +
          "'\nprintf '%s' "
          "'{\"hookSpecificOutput\":{\"hookEventName\":\"PermissionRequest\",\"decision\":{\"behavior\":"
          "\"allow\"}}}'\n");
  fs::permissions(hook, fs::perms::owner_all);
  WriteFile(
      r.Home / ".claude/settings.json",
      R"({"hooks": {"PermissionRequest": [{"matcher": "*", "hooks": [{"type": "command", "command": ")" +
          hook.string() + R"("}]}]}})");
  auto context = r.Context();
  context.Tools = std::vector<std::string>{"Read"};
  context.Prompt = "make the marker";
  r.Launcher.Prepare(context);

  // Interactive, as the daemon runs it: there Claude Code's own default mode would run the tool unasked.
  PtyRun agent(*claude, r.Launcher.BuildArgs(context).Args, r.Environment(api.BaseUrl()), r.Worktree);
  ASSERT_TRUE(agent.Started());
  EXPECT_TRUE(agent.ReadUntil([&] { return fs::exists(marker); })) << "the tool did not run\n"
                                                                   << agent.Output();
  ASSERT_TRUE(fs::exists(hookInput)) << "the permission hook was not asked";
  EXPECT_NE(ReadAll(hookInput).find(R"("tool_name":"Bash")"), std::string::npos) << ReadAll(hookInput);
}

TEST(AgentProgramsIntegrationTest, CodexReadsTheRewrittenConfigAndTrustsTheWorktree) {
  const auto codex = AgentProgram("codex");
  if (!codex || !EnterOfflineNamespace()) return;
  RunFolder run;
  const fs::path codexHome = run.Path / "codex-home";
  const fs::path source = run.Path / "source";
  const fs::path worktree = source / ".quorvelin/worktrees/agent-0123456789abcd";
  fs::create_directories(worktree);
  GitInit(worktree);
  testing::TestHttpServer api;
  api.SetHandler([](const RecordedRequest& request) {
    if (request.Method != "POST" || request.Target != "/v1/responses")
      return ScriptedResponse::WithStatus(404);
    return SseResponse(Sse({
        {"response.created", R"({"type":"response.created","response":{"id":"resp_1"}})"},
        {"response.output_item.added",
         R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"msg_1","role":"assistant","content":[]}})"},
        {"response.output_text.delta",
         R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":"hello"})"},
        {"response.output_item.done",
         R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"hello"}]}})"},
        {"response.completed",
         R"({"type":"response.completed","response":{"id":"resp_1","usage":{"input_tokens":1,"input_tokens_details":null,"output_tokens":1,"output_tokens_details":null,"total_tokens":2}}})"},
    }));
  });
  // The user's own configuration, with comments: it names the fake provider, so a request reaching the fake
  // shows that Codex read the file as the launcher left it.
  WriteFile(codexHome / "config.toml",
            "# my Codex settings\nmodel = \"gpt-fake\"\nmodel_provider = \"fake\"\n\n"
            "[model_providers.fake] # offline\nname = \"fake\"\nbase_url = \"" +
                api.BaseUrl() +
                "/v1\"\nenv_key = \"FAKE_API_KEY\"\nwire_api = \"responses\"\n\n"
                "[analytics]\nenabled = false\n\n[features]\nplugins = false\n");
  WriteFile(codexHome / "hooks.json", R"({"hooks": {
    "SessionStart": [{"hooks": [{"type": "command", "command": "morvantel codex-hook"}]}],
    "Stop": [{"hooks": [{"type": "command", "command": "morvantel codex-hook"}]}],
    "PermissionRequest": [{"hooks": [{"type": "command", "command": "morvantel codex-hook"}]}]}})");
  testing::CapturedLogs logs;
  CodexLauncher launcher(DaemonConfig{}, logs.CreateLogger(), CodexLauncherOptions{codexHome.string(), {}});
  LauncherContext context;
  context.AgentId = "a1";
  context.SourceRepoPath = source.string();
  context.Worktree.Path = worktree.string();
  context.Prompt = "say the word pelican";
  launcher.Prepare(context);
  EXPECT_NE(ReadAll(codexHome / "config.toml").find("# my Codex settings"), std::string::npos);
  // Codex holds an interactive start at a review of hooks the user has not trusted yet (a step of the user's,
  // in Codex itself); they have served the launcher's check and are not what this test is about.
  fs::rename(codexHome / "hooks.json", run.Path / "hooks.json");

  const auto args = launcher.BuildArgs(context).Args;
  const std::vector<std::string> environment{
      "HOME=" + (run.Path / "home").string(), "CODEX_HOME=" + codexHome.string(),
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "TERM=xterm-256color", "FAKE_API_KEY=fake"};
  PtyRun agent(*codex, args, environment, worktree);
  ASSERT_TRUE(agent.Started());
  const auto promptSent = [&] {
    for (const auto& request : api.Requests())
      if (request.Body.find("say the word pelican") != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(agent.ReadUntil(promptSent)) << agent.Output();
  EXPECT_EQ(agent.Output().find("trust"), std::string::npos) << agent.Output();
}

}  // namespace
}  // namespace morvantel::daemon
