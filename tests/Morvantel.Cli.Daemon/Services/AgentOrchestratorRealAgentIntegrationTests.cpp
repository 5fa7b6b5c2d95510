// A hosted launch of the real `claude` (pinned, installed by scripts/agents): the daemon program against the
// test hub server, Claude Code under the daemon's pseudo terminal in a worktree of a real git repository, and
// a fake of its model API. All of it runs in a network namespace of this test process where only loopback is
// up, so nothing can leave the machine.
#include "Morvantel.Cli.Daemon/Services/AgentOrchestrator.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Morvantel.Cli.Core/DaemonLockPaths.h"
#include "Morvantel.Platform/Text/Base64.h"
#include "Support/ChildProcess.h"
#include "Support/OfflineAgents.h"
#include "Support/ShellCommand.h"
#include "Support/TempDir.h"
#include "Support/TestHttpServer.h"
#include "Support/TestHubServer.h"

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
  const auto git = [&](const std::string& args) {
    return testing::ShellOutput("HOME='" + home.string() + "' git -C '" + repo.string() + "' " + args);
  };
  git("init -q -b main");
  std::ofstream(repo / "README.md") << "hello\n";
  git("add README.md");
  git("commit -q -m one");
  testing::ShellOutput("git init -q --bare '" + (root / "origin.git").string() + "'");
  git("remote add origin '" + (root / "origin.git").string() + "'");
  git("push -q origin main");

  const std::string name = "real-agent t" + std::to_string(::getpid());
  const std::string id = "real-" + std::to_string(::getpid());
  // The pseudo terminal drops ANTHROPIC_API_KEY, so Claude Code signs in with the token variable.
  ChildProcess daemon(
      MORVANTEL_DAEMON_EXE, {"--server-url", hub.BaseUrl(), "--name", name},
      {"HOME=" + home.string(), "MORVANTEL_CONFIG_DIR=" + (root / "config").string(), "PATH=/usr/bin:/bin",
       "MORVANTEL_CLAUDE_PATH=" + claude->string(), "ANTHROPIC_BASE_URL=" + api.BaseUrl(),
       "ANTHROPIC_API_KEY=" + std::string(DaemonApiKey), "ANTHROPIC_AUTH_TOKEN=offline-token",
       "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_AUTOUPDATER=1"},
      root.Path(), "daemon");
  const auto lockDir = core::DaemonLockPaths::LockDirectory();
  struct RemoveLockFiles {
    std::string Name;
    fs::path Dir;
    ~RemoveLockFiles() {
      std::error_code ignored;
      fs::remove(core::DaemonLockPaths::LockPath(Name, Dir), ignored);
      fs::remove(core::DaemonLockPaths::PidPath(Name, Dir), ignored);
    }
  } removeLockFiles{name, lockDir};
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
  hub.SendInvocation("LaunchAgent", R"([{"agent_id":")" + id + R"(","prompt":")" + std::string(Prompt) +
                                        R"(","vendor":"claude","repo_path":")" + repo.string() + R"("}])");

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

}  // namespace
}  // namespace morvantel::daemon
