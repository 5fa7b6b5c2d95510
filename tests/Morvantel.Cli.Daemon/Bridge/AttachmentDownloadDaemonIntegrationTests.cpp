// Attachment downloads through the real daemon program: a launch in a real git repository whose server (a
// test HTTP server that also sends the hub client on to the test hub) answers the attachment requests, with a
// scripted agent program that records the prompt it was started with.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Morvantel.Cli.Core/DaemonLockPaths.h"
#include "Support/ChildProcess.h"
#include "Support/ShellCommand.h"
#include "Support/TempDir.h"
#include "Support/TestHttpServer.h"
#include "Support/TestHubServer.h"
#include "Support/TestPaths.h"

namespace morvantel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace mt = morvantel::testing;

// Records its arguments (the prompt is among them) and waits to be ended.
constexpr std::string_view AgentScript = R"SH(#!/bin/sh
printf '%s\n' "$@" > "$AGENT_DIR/$MORVANTEL_AGENT_ID.args.tmp"
mv "$AGENT_DIR/$MORVANTEL_AGENT_ID.args.tmp" "$AGENT_DIR/$MORVANTEL_AGENT_ID.args"
exec sleep 300
)SH";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AttachmentDownloadDaemonIntegrationTest,
     AnAttachmentOverTheCapIsNotStoredAndTheLaunchGoesOnWithTheOthers) {
  mt::TempDir root;
  const fs::path home = root.Path() / "home", bin = root.Path() / "bin", agents = root.Path() / "agents",
                 repo = root.Path() / "repo";
  for (const auto& dir : {home, root.Path() / "config", bin, agents, repo}) fs::create_directories(dir);
  std::ofstream(bin / "agent") << AgentScript;
  fs::permissions(bin / "agent", fs::perms::owner_all);
  std::ofstream(home / ".gitconfig") << "[user]\n\tname = Test\n\temail = test@example.com\n";
  const std::string git = "HOME='" + home.string() + "' git -C '" + repo.string() + "' ";
  mt::ShellOutput(git + "init -q -b main && echo hi > '" + (repo / "README.md").string() + "' && " + git +
                  "add README.md && " + git + "commit -q -m one");

  mt::TestHubServer hub;
  hub.SetInvocationHandler(mt::AnsweringThePing());
  mt::TestHttpServer api;
  api.SetHandler([&hub](const mt::RecordedRequest& request) {
    if (request.Target.rfind("/hubs/sessions/negotiate", 0) == 0)
      return mt::ScriptedResponse::Ok(R"({"url":")" + hub.Url() + R"(","accessToken":"t"})",
                                      {{"Content-Type", "application/json"}});
    if (request.Target == "/auth/config") return mt::ScriptedResponse::Ok(R"({"provider":"None"})");
    if (request.Target == "/api/attachments/big") {
      // One byte over the 256 MiB cap, announced: refused before a byte of it is written.
      auto big = mt::ScriptedResponse::Ok("", {{"Content-Disposition", "attachment; filename=big.bin"}});
      big.GeneratedBodyBytes = 256 * 1024 * 1024 + 1;
      return big;
    }
    if (request.Target == "/api/attachments/small")
      return mt::ScriptedResponse::Ok("hello", {{"Content-Disposition", "attachment; filename=small.txt"}});
    return mt::ScriptedResponse::Ok();
  });

  static std::atomic<int> count = 0;
  const std::string name = "attach t" + std::to_string(::getpid()) + "-" + std::to_string(++count);
  mt::ChildProcess daemon(
      testing::DaemonExe(), {"--server-url", api.BaseUrl(), "--name", name},
      {"HOME=" + home.string(), "MORVANTEL_CONFIG_DIR=" + (root.Path() / "config").string(),
       "PATH=" + bin.string() + ":/usr/bin:/bin", "MORVANTEL_CLAUDE_PATH=" + (bin / "agent").string(),
       "AGENT_DIR=" + agents.string(), "GIT_SSH_COMMAND=/bin/false"},
      root.Path(), "daemon");
  ASSERT_TRUE(mt::PollUntil(
      [&] { return daemon.StandardOutput().find("Connected and registered") != std::string::npos; }, 30s))
      << daemon.StandardOutput() << daemon.StandardError();
  // Agent hosting is built right after the first registration.
  std::this_thread::sleep_for(300ms);

  hub.SendInvocation("LaunchAgent", R"([{"agent_id":"att","prompt":"look","model":"m","vendor":"claude",)"
                                    R"("repo_path":")" +
                                        repo.string() + R"(","attachment_ids":["big","small"]}])");
  const bool started = mt::PollUntil([&] { return fs::exists(agents / "att.args"); }, 60s);
  EXPECT_TRUE(started) << daemon.StandardOutput();
  if (started) {
    const std::string args = ReadFile(agents / "att.args");
    EXPECT_NE(args.find("look\n\n[Attached files: .attached/small.txt]"), std::string::npos) << args;
    EXPECT_EQ(args.find("big.bin"), std::string::npos) << args;
  }
  std::vector<std::string> stored;
  for (const auto& entry : fs::recursive_directory_iterator(repo / ".quorvelin"))
    if (entry.path().parent_path().filename() == ".attached")
      stored.push_back(entry.path().filename().string());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{".gitignore", "small.txt"}));
  EXPECT_NE(daemon.StandardOutput().find("Error downloading attachment big"), std::string::npos)
      << daemon.StandardOutput();

  daemon.Signal(SIGINT);
  daemon.WaitForExit(60s);
  std::error_code ignored;
  fs::remove(core::DaemonLockPaths::LockPath(name, core::DaemonLockPaths::LockDirectory()), ignored);
  fs::remove(core::DaemonLockPaths::PidPath(name, core::DaemonLockPaths::LockDirectory()), ignored);
}

}  // namespace
}  // namespace morvantel::daemon
