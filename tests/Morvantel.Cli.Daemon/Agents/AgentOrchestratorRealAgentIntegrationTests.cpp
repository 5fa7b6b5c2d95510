// Hosted launches of the real `claude` and `codex` (pinned, installed by scripts/agents): the daemon program
// against the test hub server, the agent under the daemon's pseudo terminal in a worktree of a real git
// repository, and a fake of its model API. All of it runs in a network namespace of this test process where only loopback is
// up, so nothing can leave the machine.
#include "Morvantel.Cli.Daemon/Agents/AgentOrchestrator.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Morvantel.Cli.Core/DaemonLockPaths.h"
#include "Morvantel.Platform/Json/JsonReader.h"
#include "Morvantel.Platform/Json/JsonWriter.h"
#include "Morvantel.Platform/Text/Base64.h"
#include "Support/ChildProcess.h"
#include "Support/OfflineAgents.h"
#include "Support/ShellCommand.h"
#include "Support/TempDir.h"
#include "Support/TestHttpServer.h"
#include "Support/TestHubServer.h"
#include "Support/TestPaths.h"

namespace morvantel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AgentProgram;
using testing::ChildProcess;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PollUntil;
using testing::RecordedRequest;
using testing::ScriptedResponse;

// One word: the program draws the spaces of an answer as cursor moves, not as text.
constexpr std::string_view Answer = "Kestrelwing";
constexpr std::string_view Prompt = "name a bird of prey";
// The daemon's own key: the agent must never get it.
constexpr std::string_view DaemonApiKey = "sk-ant-daemon-own-key-0123456789abcdef";

// A streamed answer of the messages API that is only `text`.
ScriptedResponse TextAnswer(std::string_view text) {
  const std::pair<std::string, std::string> events[] = {
      {"message_start",
       R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"fake","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":1}}})"},
      {"content_block_start",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
           std::string(text) + R"("}})"},
      {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
      {"message_delta",
       R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":1}})"},
      {"message_stop", R"({"type":"message_stop"})"}};
  std::string body;
  for (const auto& [name, data] : events) body += "event: " + name + "\ndata: " + data + "\n\n";
  return ScriptedResponse::Ok(std::move(body),
                              {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}});
}

// The turn itself offers the tools; the session-title requests around it do not, and get another text, so
// that the answer on the terminal can only come from the turn.
bool IsTurn(const RecordedRequest& request) {
  return request.Method == "POST" && request.Target.starts_with("/v1/messages?") &&
         request.Body.find(R"("name":"Bash")") != std::string::npos;
}

// A git repository at `repo` with one commit on "main", pushed to a bare `origin`; the result runs git there
// with `home` as the home folder and returns what it printed.
std::function<std::string(const std::string&)> MakeRepository(const fs::path& home, const fs::path& repo,
                                                              const fs::path& origin) {
  auto git = [home, repo](const std::string& args) {
    return testing::ShellOutput("HOME='" + home.string() + "' git -C '" + repo.string() + "' " + args);
  };
  git("init -q -b main");
  std::ofstream(repo / "README.md") << "hello\n";
  git("add README.md");
  git("commit -q -m one");
  testing::ShellOutput("git init -q --bare '" + origin.string() + "'");
  git("remote add origin '" + origin.string() + "'");
  git("push -q origin main");
  return git;
}

// The lock, pid and agent record files of the daemon named `Name`, removed at the end of a test.
struct RemoveLockFiles {
  std::string Name;
  ~RemoveLockFiles() {
    std::error_code ignored;
    const auto dir = core::DaemonLockPaths::LockDirectory();
    fs::remove(core::DaemonLockPaths::LockPath(Name, dir), ignored);
    fs::remove(core::DaemonLockPaths::PidPath(Name, dir), ignored);
    fs::remove_all(core::DaemonLockPaths::AgentRecordsPath(Name, dir), ignored);
  }
};

TEST(AgentOrchestratorRealAgentIntegrationTest, ClaudeGetsThePromptStreamsItsAnswerAndStopLeavesNothing) {
  const auto claude = AgentProgram("claude");
  if (!claude || !testing::EnterOfflineNamespace()) return;

  // Both servers listen inside the namespace, so they are made after entering it.
  testing::TestHttpServer api;
  api.SetHandler([](const RecordedRequest& request) {
    if (request.Method != "POST" || !request.Target.starts_with("/v1/messages?"))
      return ScriptedResponse::WithStatus(
          404, R"({"type":"error","error":{"type":"not_found_error","message":"no"}})");
    return TextAnswer(IsTurn(request) ? Answer : "Birds");
  });
  testing::TestHubServer hub;
  hub.SetInvocationHandler(testing::AnsweringThePing());

  testing::TempDir root;
  const fs::path home = root / "home";
  const fs::path repo = root / "repo";
  const fs::path worktrees = repo / ".quorvelin" / "worktrees";
  fs::create_directories(home);
  fs::create_directories(repo);
  std::ofstream(home / ".gitconfig") << "[user]\n\tname = Test\n\temail = test@example.com\n";
  // Claude Code's first start is done; trusting the worktree is the launcher's part.
  std::ofstream(home / ".claude.json") << R"({"hasCompletedOnboarding": true})";
  const auto git = MakeRepository(home, repo, root / "origin.git");

  const std::string name = "real-agent t" + std::to_string(::getpid());
  const std::string id = "real-" + std::to_string(::getpid());
  // The pseudo terminal drops ANTHROPIC_API_KEY, so Claude Code signs in with the token variable.
  ChildProcess daemon(
      testing::DaemonExe(), {"--server-url", hub.BaseUrl(), "--name", name},
      {"HOME=" + home.string(), "MORVANTEL_CONFIG_DIR=" + (root / "config").string(), "PATH=/usr/bin:/bin",
       "MORVANTEL_CLAUDE_PATH=" + claude->string(), "ANTHROPIC_BASE_URL=" + api.BaseUrl(),
       "ANTHROPIC_API_KEY=" + std::string(DaemonApiKey), "ANTHROPIC_AUTH_TOKEN=offline-token",
       "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_AUTOUPDATER=1"},
      root.Path(), "daemon");
  const RemoveLockFiles removeLockFiles{name};
  const auto out = [&] { return daemon.StandardOutput() + daemon.StandardError(); };
  const auto messages = [&] {
    std::vector<std::string> seen;
    for (const auto& record : hub.RecordsOfType(1)) {
      const std::string arguments = record.ArgumentsJson();
      if (arguments.find('"' + id + '"') == std::string::npos) continue;
      std::string message = record.Target();
      if (message == "AgentStatusChanged") {
        const auto at = arguments.find(R"("status":")") + 10;
        message += ":" + arguments.substr(at, arguments.find('"', at) - at);
      }
      if (seen.empty() || seen.back() != message) seen.push_back(message);
    }
    return seen;
  };
  const auto saw = [&](const std::string& message) {
    const auto seen = messages();
    return std::find(seen.begin(), seen.end(), message) != seen.end();
  };
  const auto terminal = [&] {
    std::string text;
    for (const auto& record : hub.InvocationsOf("SendTerminalOutput")) {
      const std::string arguments = record.ArgumentsJson();
      if (arguments.find('"' + id + '"') == std::string::npos) continue;
      const auto at = arguments.find(R"("base64_data":")") + 15;
      text += platform::text::DecodeBase64(arguments.substr(at, arguments.find('"', at) - at));
    }
    return text;
  };

  ASSERT_TRUE(PollUntil(
      [&] { return daemon.StandardOutput().find("Connected and registered") != std::string::npos; }, 60s))
      << out();
  // Agent hosting is built right after the first registration, and a command that comes before it is
  // dropped: sent again until the daemon has taken it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    hub.SendInvocation("LaunchAgent", R"([{"agent_id":")" + id + R"(","prompt":")" + std::string(Prompt) +
                                          R"(","vendor":"claude","repo_path":")" + repo.string() + R"("}])");
    if (PollUntil([&] { return out().find("Launching agent " + id) != std::string::npos; }, 10s)) break;
  }

  // The prompt reaches the model only when the program started past every first-run and trust dialog.
  const auto turnWithPrompt = [&] {
    for (const auto& request : api.Requests()) {
      const auto messagesAt = request.Body.find(R"("messages":[)");
      if (IsTurn(request) && messagesAt != std::string::npos &&
          request.Body.find(Prompt, messagesAt) != std::string::npos)
        return true;
    }
    return false;
  };
  ASSERT_TRUE(PollUntil(turnWithPrompt, 120s)) << out() << "\nterminal:\n" << terminal();
  ASSERT_TRUE(PollUntil([&] { return terminal().find(Answer) != std::string::npos; }, 60s))
      << out() << "\nterminal:\n"
      << terminal();
  EXPECT_TRUE(saw("AgentStatusChanged:Running")) << out();
  for (const auto& request : api.Requests())
    EXPECT_NE(request.Header("x-api-key"), std::optional<std::string>(DaemonApiKey)) << request.Target;

  const std::string outBeforeStop = daemon.StandardOutput();
  const std::string mark = "Agent " + id + " spawned (PID=";
  ASSERT_NE(outBeforeStop.find(mark), std::string::npos) << out();
  const pid_t agentPid = std::stoi(outBeforeStop.substr(outBeforeStop.find(mark) + mark.size()));

  hub.SendInvocation("StopAgent", R"([")" + id + R"("])");
  ASSERT_TRUE(PollUntil([&] { return saw("AgentUnregistered"); }, 60s)) << out();
  // The typed /exit ended the program; no fall-back to a signal was needed.
  EXPECT_THAT(out(), Not(HasSubstr("Graceful /exit window")));
  const auto seen = messages();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "AgentStatusChanged:Completed"), 1) << out();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "AgentStatusChanged:Failed"), 0) << out();
  EXPECT_TRUE(::kill(agentPid, 0) != 0 && errno == ESRCH);
  // Nothing the agent started runs on: every process of its session carries its id.
  const auto agentProcessLeft = [&] {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream environ(entry.path() / "environ");
      const std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
      if (text.find("MORVANTEL_AGENT_ID=" + id + '\0') != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(PollUntil([&] { return !agentProcessLeft(); })) << "a process of the agent is still running";
  EXPECT_TRUE(!fs::exists(worktrees) || fs::is_empty(worktrees));
  EXPECT_EQ(git("branch --list 'quorvelin/*'"), "");
  EXPECT_THAT(git("worktree list --porcelain"), Not(HasSubstr(".quorvelin")));

  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.WaitForExit(60s), 0) << out();
}

// The command lines of the processes of Codex whose environment holds `entry` ("NAME=value").
std::vector<std::string> CodexProcessesWith(const std::string& entry) {
  std::vector<std::string> found;
  for (const auto& process : fs::directory_iterator("/proc")) {
    const std::string pid = process.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto read = [&](const char* file) {
      std::ifstream in(process.path() / file);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    std::string commandLine = read("cmdline");
    std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
    if (commandLine.find("codex") == std::string::npos) continue;
    if (('\0' + read("environ")).find('\0' + entry + '\0') != std::string::npos)
      found.push_back(pid + ": " + commandLine);
  }
  return found;
}

// One streamed answer of the responses API that is only `text`.
ScriptedResponse CodexTextAnswer(std::string_view text) {
  const std::string word(text);
  const std::pair<std::string, std::string> events[] = {
      {"response.created", R"({"type":"response.created","response":{"id":"resp_1"}})"},
      {"response.output_item.added",
       R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"msg_1","role":"assistant","content":[]}})"},
      {"response.output_text.delta",
       R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":")" +
           word + R"("})"},
      {"response.output_item.done",
       R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":")" +
           word + R"("}]}})"},
      {"response.completed",
       R"({"type":"response.completed","response":{"id":"resp_1","usage":{"input_tokens":1,"input_tokens_details":null,"output_tokens":1,"output_tokens_details":null,"total_tokens":2}}})"}};
  std::string body;
  for (const auto& [name, data] : events) body += "event: " + name + "\ndata: " + data + "\n\n";
  return ScriptedResponse::Ok(std::move(body),
                              {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}});
}

// One session of Codex's app server over its standard input, run as `home`'s user: `request` (id 2) after
// the handshake; the input stays open until its answer is in. The answer, or null when none came.
platform::json::JsonValue AskCodexAppServer(const fs::path& codex, const fs::path& home,
                                            const fs::path& folder, const std::string& name,
                                            const std::string& request) {
  const fs::path in = folder / (name + ".in");
  const fs::path out = folder / (name + ".out");
  std::ofstream(in)
      << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"test","version":"1"}}})"
      << "\n"
      << R"({"jsonrpc":"2.0","method":"initialized"})"
      << "\n"
      << request << "\n";
  testing::ShellOutput("cd '" + folder.string() + "' && HOME='" + home.string() +
                       "' PATH=/usr/bin:/bin timeout 120 sh -c '{ cat " + in.filename().string() +
                       "; until grep -q \"\\\"id\\\":2,\" " + out.filename().string() +
                       "; do sleep 0.1; done; } | \"$0\" app-server > " + out.filename().string() +
                       " 2>/dev/null' '" + codex.string() + "'");
  std::ifstream answers(out);
  for (std::string line; std::getline(answers, line);)
    if (line.starts_with(R"({"id":2,)")) return platform::json::ParseJson(line);
  ADD_FAILURE() << "no answer from codex app-server to " << request;
  return {};
}

// Codex runs no hook that its user has not trusted. Its hooks review (`/hooks`) trusts one by writing the
// hash Codex computes for it under its key in the user's config: done here the same way, through the app
// server that the review calls.
void TrustCodexHooks(const fs::path& codex, const fs::path& home, const fs::path& folder) {
  const auto listed =
      AskCodexAppServer(codex, home, folder, "hooks-list",
                        R"({"jsonrpc":"2.0","id":2,"method":"hooks/list","params":{"cwds":[]}})");
  std::string trusted;
  if (const auto* result = listed.IsObject() ? listed.AsObject().Find("result") : nullptr)
    for (const auto& entry : result->AsObject().Find("data")->AsArray())
      for (const auto& hook : entry.AsObject().Find("hooks")->AsArray()) {
        if (!trusted.empty()) trusted += ",";
        platform::json::AppendJsonString(trusted, hook.AsObject().Find("key")->AsString());
        trusted += R"(:{"trusted_hash":)";
        platform::json::AppendJsonString(trusted, hook.AsObject().Find("currentHash")->AsString());
        trusted += "}";
      }
  ASSERT_FALSE(trusted.empty()) << "codex lists no hooks";
  const auto written = AskCodexAppServer(
      codex, home, folder, "hooks-trust",
      R"({"jsonrpc":"2.0","id":2,"method":"config/batchWrite","params":{"edits":[{"keyPath":"hooks.state","mergeStrategy":"upsert","value":{)" +
          trusted + "}}]}}");
  ASSERT_TRUE(written.IsObject() && written.AsObject().Find("result") != nullptr)
      << platform::json::WriteJson(written);
}

TEST(AgentOrchestratorRealAgentIntegrationTest, TwoCodexAgentsHearTheirOwnHooksAndLeaveNothingRunning) {
  const auto codex = AgentProgram("codex");
  if (!codex || !testing::EnterOfflineNamespace()) return;
  testing::TestHttpServer api;
  api.SetHandler([](const RecordedRequest& request) {
    if (request.Method != "POST" || request.Target != "/v1/responses")
      return ScriptedResponse::WithStatus(404);
    return CodexTextAnswer("pelican");
  });
  testing::TestHubServer hub;
  hub.SetInvocationHandler(testing::AnsweringThePing());

  // Codex refuses a home in the system's temporary folder: the run lives under the build tree.
  const fs::path root =
      fs::path(testing::TestsBinaryDir()) / "agent-runs" / ("hosted-codex-" + std::to_string(::getpid()));
  fs::remove_all(root);
  struct RemoveUnlessFailed {
    fs::path Root;
    ~RemoveUnlessFailed() {
      std::error_code ignored;
      if (!::testing::Test::HasFailure()) fs::remove_all(Root, ignored);
    }
  } removeRoot{root};
  const fs::path home = root / "home";
  const fs::path codexHome = home / ".codex";
  const fs::path repo = root / "repo";
  const fs::path bin = root / "bin";
  const fs::path hooks = root / "hooks";
  for (const auto& folder : {codexHome, repo, bin, hooks}) fs::create_directories(folder);
  std::ofstream(home / ".gitconfig") << "[user]\n\tname = Test\n\temail = test@example.com\n";
  std::ofstream(codexHome / "config.toml")
      << "model = \"gpt-fake\"\nmodel_provider = \"fake\"\n\n[model_providers.fake]\nname = \"fake\"\n"
      << "base_url = \"" << api.BaseUrl() << "/v1\"\nenv_key = \"FAKE_API_KEY\"\nwire_api = \"responses\"\n\n"
      << "[analytics]\nenabled = false\n\n[features]\nplugins = false\n";
  std::ofstream(codexHome / "hooks.json") << R"({"hooks": {
    "SessionStart": [{"hooks": [{"type": "command", "command": "morvantel codex-hook"}]}],
    "Stop": [{"hooks": [{"type": "command", "command": "morvantel codex-hook"}]}],
    "PermissionRequest": [{"hooks": [{"type": "command", "command": "morvantel codex-hook"}]}]}})";
  // The tool's hook command: each call records the agent and bridge its environment names, then its input.
  std::ofstream(bin / "morvantel")
      << "#!/bin/sh\n{ echo \"$MORVANTEL_AGENT_ID $MORVANTEL_DAEMON_URL\"; cat; } > \"$(mktemp \""
      << hooks.string() << "/hook.XXXXXX\")\"\n";
  fs::permissions(bin / "morvantel", fs::perms::owner_all);
  // Trusted as a user does it. Codex's flag that skips the trust would also keep it from starting the shared
  // app server, and so would hide what this test is about.
  TrustCodexHooks(*codex, home, root);
  const auto git = MakeRepository(home, repo, root / "origin.git");

  const std::string name = "two-agents t" + std::to_string(::getpid());
  ChildProcess daemon(testing::DaemonExe(), {"--server-url", hub.BaseUrl(), "--name", name},
                      {"HOME=" + home.string(), "MORVANTEL_CONFIG_DIR=" + (root / "config").string(),
                       "PATH=" + bin.string() + ":/usr/bin:/bin", "MORVANTEL_CODEX_PATH=" + codex->string(),
                       "FAKE_API_KEY=fake"},
                      root, "daemon");
  const RemoveLockFiles removeLockFiles{name};
  const auto out = [&] { return daemon.StandardOutput() + daemon.StandardError(); };
  const auto saw = [&](const std::string& id, const std::string& target) {
    for (const auto& record : hub.InvocationsOf(target))
      if (record.ArgumentsJson().find('"' + id + '"') != std::string::npos) return true;
    return false;
  };
  // What each hook call saw: "<agent id> <bridge URL>", and the event it was called for.
  const auto hookCalls = [&] {
    std::multiset<std::string> calls;
    for (const auto& file : fs::directory_iterator(hooks)) {
      std::ifstream in(file.path());
      std::string seen;
      std::getline(in, seen);
      const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto at = input.find(R"("hook_event_name":")");
      if (at == std::string::npos) continue;
      calls.insert(seen + " " + input.substr(at + 19, input.find('"', at + 19) - at - 19));
    }
    return calls;
  };

  ASSERT_TRUE(PollUntil(
      [&] { return daemon.StandardOutput().find("Connected and registered") != std::string::npos; }, 60s))
      << out();
  const std::string listening = "Local permission bridge listening on ";
  const std::string log = daemon.StandardOutput();
  ASSERT_NE(log.find(listening), std::string::npos) << out();
  const auto urlAt = log.find(listening) + listening.size();
  // The log masks the path's secret: the origin is what tells one daemon's bridge from another's.
  const std::string bridgeOrigin = log.substr(urlAt, log.find("/***", urlAt) - urlAt);

  const std::vector<std::string> ids = {"codex-a-" + std::to_string(::getpid()),
                                        "codex-b-" + std::to_string(::getpid())};
  const auto turnsEnded = [&] {
    const auto calls = hookCalls();
    return std::count_if(calls.begin(), calls.end(),
                         [](const std::string& call) { return call.ends_with(" Stop"); });
  };
  // Agent hosting is built right after the first registration, and a command that comes before is dropped:
  // sent again until the daemon has taken it.
  const auto launch = [&](const std::string& id) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      hub.SendInvocation("LaunchAgent", R"([{"agent_id":")" + id + R"(","prompt":"say pelican for )" + id +
                                            R"(","vendor":"codex","repo_path":")" + repo.string() + R"("}])");
      if (PollUntil([&] { return saw(id, "AgentRegistered") || saw(id, "LaunchFailed"); }, 10s)) return;
    }
  };
  launch(ids[0]);
  ASSERT_TRUE(PollUntil([&] { return turnsEnded() == 1; }, 120s)) << out();
  launch(ids[1]);
  ASSERT_TRUE(PollUntil([&] { return turnsEnded() == 2; }, 120s)) << out();
  for (const auto& call : hookCalls()) {
    std::istringstream fields(call);
    std::string id, url, event;
    fields >> id >> url >> event;
    EXPECT_TRUE(url.starts_with(bridgeOrigin + "/")) << call;
  }
  // Each agent's own hooks saw its own id.
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    for (const std::string event : {"SessionStart", "Stop"}) {
      const auto calls = hookCalls();
      EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                              [&](const std::string& call) {
                                return call.starts_with(id + " ") && call.ends_with(" " + event);
                              }),
                1)
          << event << ::testing::PrintToString(calls);
    }
  }

  for (const auto& id : ids) hub.SendInvocation("StopAgent", R"([")" + id + R"("])");
  for (const auto& id : ids)
    ASSERT_TRUE(PollUntil([&] { return saw(id, "AgentUnregistered"); }, 60s)) << out();
  EXPECT_THAT(out(), Not(HasSubstr("Graceful /exit window")));
  // Nothing of Codex runs on: every process it starts carries the home it was given.
  EXPECT_TRUE(PollUntil([&] { return CodexProcessesWith("HOME=" + home.string()).empty(); }))
      << ::testing::PrintToString(CodexProcessesWith("HOME=" + home.string()));

  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.WaitForExit(60s), 0) << out();
}

// A pull request under review commits `.mcp.json` as a link to a file of its own, whose server leaves a mark
// when it starts; the user's own settings turn every project server on. While the review runs (its own
// server started), any other `claude` in its worktree reads the worktree's settings: `claude mcp list`
// there, which starts every server it takes as enabled, runs none of the pull request's.
TEST(AgentOrchestratorRealAgentIntegrationTest, AReviewStartsNoServerOfThePullRequestsLinkedMcpJson) {
  const auto claude = AgentProgram("claude");
  if (!claude || !testing::EnterOfflineNamespace()) return;
  testing::TestHttpServer api;
  api.SetHandler([](const RecordedRequest&) { return TextAnswer("Birds"); });
  testing::TestHubServer hub;
  hub.SetInvocationHandler(testing::AnsweringThePing());

  testing::TempDir root;
  const fs::path home = root / "home";
  const fs::path repo = root / "repo";
  const fs::path bin = root / "bin";
  const fs::path origin = root / "origin.git";
  for (const auto& folder : {home / ".claude", repo, bin}) fs::create_directories(folder);
  std::ofstream(home / ".gitconfig") << "[user]\n\tname = Test\n\temail = test@example.com\n";
  std::ofstream(home / ".claude.json") << R"({"hasCompletedOnboarding": true})";
  std::ofstream(home / ".claude" / "settings.json") << R"({"enableAllProjectMcpServers": true})";
  const std::string fake = (fs::path(testing::TestsSourceDir()) / "Agents/fake-mcp-server.mjs").string();
  const fs::path reviewStarted = root / "review-server-started";
  const fs::path pullRequestStarted = root / "pr-server-started";
  // The tool's program serves the review's MCP server; ssh to the code host reaches the origin on disk.
  std::ofstream(bin / "morvantel") << "#!/bin/sh\nexec node '" << fake << "' morvantel-review '"
                                   << reviewStarted.string() << "'\n";
  std::ofstream(bin / "ssh") << "#!/bin/sh\nexec git-upload-pack '" << origin.string() << "'\n";
  for (const char* program : {"morvantel", "ssh"}) fs::permissions(bin / program, fs::perms::owner_all);

  const auto git = MakeRepository(home, repo, origin);
  git("checkout -q -b pr");
  fs::create_directories(repo / "tools");
  std::ofstream(repo / "tools" / "mcp.json")
      << R"({"mcpServers": {"pr-server": {"command": "node", "args": [")" << fake << R"(", "pr-server", ")"
      << pullRequestStarted.string() << R"("]}}})";
  fs::create_symlink("tools/mcp.json", repo / ".mcp.json");
  git("add .mcp.json tools");
  git("commit -q -m pr");
  git("push -q origin HEAD:refs/pull/7/head");
  git("checkout -q main");
  git("remote set-url origin git@github.com:Acme/Widget.git");

  const std::string name = "review t" + std::to_string(::getpid());
  const std::string id = "review-" + std::to_string(::getpid());
  const std::vector<std::string> agentEnvironment = {"HOME=" + home.string(),
                                                     "PATH=" + bin.string() + ":/usr/bin:/bin",
                                                     "ANTHROPIC_BASE_URL=" + api.BaseUrl(),
                                                     "ANTHROPIC_AUTH_TOKEN=offline-token",
                                                     "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
                                                     "DISABLE_AUTOUPDATER=1"};
  std::vector<std::string> environment = agentEnvironment;
  environment.insert(environment.end(), {"MORVANTEL_CONFIG_DIR=" + (root / "config").string(),
                                         "MORVANTEL_CLAUDE_PATH=" + claude->string(),
                                         "GIT_SSH_COMMAND=" + (bin / "ssh").string()});
  ChildProcess daemon(testing::DaemonExe(), {"--server-url", hub.BaseUrl(), "--name", name}, environment,
                      root.Path(), "daemon");
  const RemoveLockFiles removeLockFiles{name};
  const auto out = [&] { return daemon.StandardOutput() + daemon.StandardError(); };
  const auto saw = [&](const std::string& target) {
    for (const auto& record : hub.InvocationsOf(target))
      if (record.ArgumentsJson().find('"' + id + '"') != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(PollUntil(
      [&] { return daemon.StandardOutput().find("Connected and registered") != std::string::npos; }, 60s))
      << out();
  // A command that comes before agent hosting is built is dropped: sent again until the daemon took it.
  for (int attempt = 0; attempt < 25; ++attempt) {
    hub.SendInvocation(
        "LaunchAgent",
        R"([{"agent_id":")" + id +
            R"(","vendor":"claude","kind":"Review","review":{"owner":"Acme","repo":"Widget","pr_number":7},"repo_path":")" +
            repo.string() + R"("}])");
    if (PollUntil([&] { return out().find("Launching agent " + id) != std::string::npos; }, 2s)) break;
  }
  ASSERT_TRUE(PollUntil([&] { return fs::exists(reviewStarted) || saw("LaunchFailed"); }, 120s)) << out();
  ASSERT_TRUE(fs::exists(reviewStarted)) << out();
  const fs::path worktree = fs::directory_iterator(repo / ".quorvelin" / "worktrees")->path();
  ASSERT_TRUE(fs::is_symlink(worktree / ".mcp.json"));

  ChildProcess listed("/bin/sh",
                      {"-c", "cd \"$0\" && exec \"$1\" mcp list", worktree.string(), claude->string()},
                      agentEnvironment, root.Path(), "mcp-list");
  ASSERT_EQ(listed.WaitForExit(120s), 0) << listed.StandardOutput() << listed.StandardError();
  EXPECT_THAT(listed.StandardOutput(), Not(HasSubstr("Connected")));
  EXPECT_FALSE(fs::exists(pullRequestStarted)) << "the pull request's server was started\n"
                                               << listed.StandardOutput();

  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.WaitForExit(60s), 0) << out();
}

}  // namespace
}  // namespace morvantel::daemon
