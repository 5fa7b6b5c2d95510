// Attachment downloads through the real daemon program: a launch in a real git repository whose server (a
// test HTTP server that also sends the hub client on to the test hub) answers the attachment requests, with a
// scripted agent program that records the prompt it was started with.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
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

// A real git repository, the agent script, a test hub, and the server's API (`api`): a test HTTP server that
// sends the hub client on to the hub, says the server needs a sign-in, and leaves the other requests to
// `Attachments`.
struct AttachmentWorld {
  AttachmentWorld() {
    for (const auto& dir : {home, config, bin, agents, repo}) fs::create_directories(dir);
    std::ofstream(bin / "agent") << AgentScript;
    fs::permissions(bin / "agent", fs::perms::owner_all);
    std::ofstream(home / ".gitconfig") << "[user]\n\tname = Test\n\temail = test@example.com\n";
    const std::string git = "HOME='" + home.string() + "' git -C '" + repo.string() + "' ";
    mt::ShellOutput(git + "init -q -b main && echo hi > '" + (repo / "README.md").string() + "' && " + git +
                    "add README.md && " + git + "commit -q -m one");
    hub.SetInvocationHandler(mt::AnsweringThePing());
    api.SetHandler([this](const mt::RecordedRequest& request) {
      if (request.Target.rfind("/hubs/sessions/negotiate", 0) == 0)
        return mt::ScriptedResponse::Ok(R"({"url":")" + hub.Url() + R"(","accessToken":"t"})",
                                        {{"Content-Type", "application/json"}});
      if (request.Target == "/auth/config") return mt::ScriptedResponse::Ok(R"({"provider":"None"})");
      return Attachments ? Attachments(request) : mt::ScriptedResponse::Ok();
    });
  }
  ~AttachmentWorld() {
    if (daemon) {
      daemon->Signal(SIGINT);
      daemon->WaitForExit(60s);
    }
    std::error_code ignored;
    fs::remove(core::DaemonLockPaths::LockPath(name, core::DaemonLockPaths::LockDirectory()), ignored);
    fs::remove(core::DaemonLockPaths::PidPath(name, core::DaemonLockPaths::LockDirectory()), ignored);
  }

  // Starts the daemon against the API and waits until agent hosting can take a launch.
  void Start() {
    daemon = std::make_unique<mt::ChildProcess>(
        morvantel::testing::DaemonExe(),
        std::vector<std::string>{"--server-url", api.BaseUrl(), "--name", name},
        std::vector<std::string>{"HOME=" + home.string(), "MORVANTEL_CONFIG_DIR=" + config.string(),
                                 "PATH=" + bin.string() + ":/usr/bin:/bin",
                                 "MORVANTEL_CLAUDE_PATH=" + (bin / "agent").string(),
                                 "AGENT_DIR=" + agents.string(), "GIT_SSH_COMMAND=/bin/false"},
        root.Path(), "daemon");
    ASSERT_TRUE(mt::PollUntil(
        [&] { return daemon->StandardOutput().find("Connected and registered") != std::string::npos; }, 30s))
        << daemon->StandardOutput() << daemon->StandardError();
    // Agent hosting is built right after the first registration.
    std::this_thread::sleep_for(300ms);
  }

  // Launches agent "att" with `ids` attached; whether its program started, and with which arguments.
  std::optional<std::string> Launch(const std::string& idsJson) {
    hub.SendInvocation("LaunchAgent", R"([{"agent_id":"att","prompt":"look","model":"m","vendor":"claude",)"
                                      R"("repo_path":")" +
                                          repo.string() + R"(","attachment_ids":)" + idsJson + "}]");
    if (!mt::PollUntil([&] { return fs::exists(agents / "att.args"); }, 60s)) return std::nullopt;
    return ReadFile(agents / "att.args");
  }

  static std::string NewName() {
    static std::atomic<int> count = 0;
    return "attach t" + std::to_string(::getpid()) + "-" + std::to_string(++count);
  }

  mt::TempDir root;
  const fs::path home = root.Path() / "home", config = root.Path() / "config", bin = root.Path() / "bin",
                 agents = root.Path() / "agents", repo = root.Path() / "repo";
  mt::TestHubServer hub;
  // Before the API, whose thread calls it until the API stops.
  std::function<mt::ScriptedResponse(const mt::RecordedRequest&)> Attachments;
  mt::TestHttpServer api;
  const std::string name = NewName();
  std::unique_ptr<mt::ChildProcess> daemon;
};

TEST(AttachmentDownloadDaemonIntegrationTest,
     AnAttachmentOverTheCapIsNotStoredAndTheLaunchGoesOnWithTheOthers) {
  AttachmentWorld world;
  world.Attachments = [](const mt::RecordedRequest& request) {
    if (request.Target == "/api/attachments/big") {
      // One byte over the 256 MiB cap, announced: refused before a byte of it is written.
      auto big = mt::ScriptedResponse::Ok("", {{"Content-Disposition", "attachment; filename=big.bin"}});
      big.GeneratedBodyBytes = 256 * 1024 * 1024 + 1;
      return big;
    }
    if (request.Target == "/api/attachments/small")
      return mt::ScriptedResponse::Ok("hello", {{"Content-Disposition", "attachment; filename=small.txt"}});
    return mt::ScriptedResponse::Ok();
  };
  world.Start();
  const auto args = world.Launch(R"(["big","small"])");
  ASSERT_TRUE(args.has_value()) << world.daemon->StandardOutput();
  EXPECT_NE(args->find("look\n\n[Attached files: .attached/small.txt]"), std::string::npos) << *args;
  EXPECT_EQ(args->find("big.bin"), std::string::npos) << *args;
  std::vector<std::string> stored;
  for (const auto& entry : fs::recursive_directory_iterator(world.repo / ".quorvelin"))
    if (entry.path().parent_path().filename() == ".attached")
      stored.push_back(entry.path().filename().string());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{".gitignore", "small.txt"}));
  EXPECT_NE(world.daemon->StandardOutput().find("Error downloading attachment big"), std::string::npos)
      << world.daemon->StandardOutput();
}

// The sign-in of the server's profile goes with each download, and never on to another server through a
// redirect whose Location reads as the server's own to one URL parser and as another's to the next.
TEST(AttachmentDownloadDaemonIntegrationTest, ARedirectThatHidesAnotherServerIsNotFollowedWithTheToken) {
  mt::TestHttpServer other;
  AttachmentWorld world;
  const auto authority = [](const mt::TestHttpServer& server) {
    return "127.0.0.1:" + std::to_string(server.Port());
  };
  const std::string location = "http://x@" + authority(world.api) + "@" + authority(other) + "/steal";
  world.Attachments = [location](const mt::RecordedRequest& request) {
    if (request.Target != "/api/attachments/doc") return mt::ScriptedResponse::Ok();
    auto moved = mt::ScriptedResponse::WithStatus(302);
    moved.Headers = {{"Location", location}};
    return moved;
  };
  std::ofstream(world.config / "config.json")
      << R"({"version":2,"active_profile":"work","profiles":{"work":{"server_url":")" + world.api.BaseUrl() +
             R"("}}})";
  fs::create_directories(world.config / "tokens");
  std::ofstream(world.config / "tokens" / "work.json")
      << R"({"access_token":"secret-access","refresh_token":null,"expires_at":"2999-01-01T00:00:00+00:00",)"
         R"("github_username":"octo","provider":"GitHubApp","auth0_domain":null,"client_id":null})";
  world.Start();
  ASSERT_TRUE(world.Launch(R"(["doc"])").has_value()) << world.daemon->StandardOutput();
  const auto asked = world.api.Requests();
  const auto download = std::find_if(asked.begin(), asked.end(), [](const auto& request) {
    return request.Target == "/api/attachments/doc";
  });
  ASSERT_NE(download, asked.end());
  EXPECT_EQ(download->Header("Authorization"), "Bearer secret-access");
  EXPECT_EQ(other.RequestCount(), 0u)
      << "sent on with: " << other.Requests().front().Header("Authorization").value_or("no token");
}

}  // namespace
}  // namespace morvantel::daemon
