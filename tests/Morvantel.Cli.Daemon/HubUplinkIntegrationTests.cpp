// The real daemon program behind a bloated uplink: in a network namespace whose only way to the test hub is
// a 4 mbit modem with a queue of a second, while agents flood it with output. Needs root; skipped without.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Morvantel.Cli.Core/DaemonLockPaths.h"
#include "Support/ChildProcess.h"
#include "Support/ShapedRoute.h"
#include "Support/TempDir.h"
#include "Support/TestHubServer.h"
#include "Support/TestPaths.h"

namespace morvantel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChildProcess;
using testing::PollUntil;
using testing::ShapedRoute;
using testing::TestHubRecord;
using testing::TestHubServer;

// The server's questions by invocation id: when each was sent and how long its answer took.
struct RoundTrips {
  std::mutex Mutex;
  std::map<std::string, Clock::time_point> Asked;
  std::vector<double> Seconds;
  std::map<std::string, std::uint64_t> OutputBytes;

  void Observe(const TestHubRecord& record) {
    std::lock_guard lock(Mutex);
    if (record.Type() == 3) {
      if (const auto id = record.InvocationId(); id && Asked.contains(*id))
        Seconds.push_back(std::chrono::duration<double>(record.ReadAt - Asked.at(*id)).count());
    } else if (record.Type() == 1 && record.Target() == "SendTerminalOutput") {
      const auto& first = record.Value.AsObject().Find("arguments")->AsArray().at(0).AsObject();
      OutputBytes[first.Find("agent_id")->AsString()] += record.Text.size();
    }
  }
};

TEST(HubUplinkIntegrationTest, AnswersGoAheadOfTheTerminalOutputThatFillsTheModem) {
  if (const auto why = ShapedRoute::WhyUnavailable()) GTEST_SKIP() << *why;
  testing::TempDir root;
  const ShapedRoute route({.Rate = "4mbit", .Queue = 1000ms});
  testing::TestHubOptions options;
  options.ListenAddress = route.HubAddress();
  options.KeepTranscript = false;
  // Made before the server, whose thread reports to it until the server stops.
  RoundTrips trips;
  TestHubServer server(options);
  server.SetInvocationHandler(testing::AnsweringThePing());
  server.SetRecordObserver([&](const TestHubRecord& record) { trips.Observe(record); });

  for (const char* dir : {"home", "config", "bin", "repo"}) fs::create_directories(root.Path() / dir);
  // Two agents that print as fast as the pty takes it.
  const fs::path agent = root.Path() / "bin" / "claude";
  std::ofstream(agent) << "#!/bin/sh\nexec yes '" << std::string(99, 'x') << "'\n";
  fs::permissions(agent, fs::perms::owner_all);
  std::ofstream(root.Path() / "home" / ".gitconfig") << "[user]\n\tname = U\n\temail = u@example.com\n";
  std::ofstream(root.Path() / "repo" / "README.md") << "uplink\n";
  const std::string git =
      "HOME='" + (root.Path() / "home").string() + "' git -C '" + (root.Path() / "repo").string() + "' ";
  ASSERT_EQ(std::system(
                (git + "init -q -b main && " + git + "add README.md && " + git + "commit -q -m one").c_str()),
            0);
  const std::string name = "uplink t" + std::to_string(::getpid());
  const std::vector<std::string> environment{
      "HOME=" + (root.Path() / "home").string(), "MORVANTEL_CONFIG_DIR=" + (root.Path() / "config").string(),
      "PATH=" + (root.Path() / "bin").string() + ":/usr/bin:/bin", "MORVANTEL_CLAUDE_PATH=" + agent.string()};
  struct Files {
    std::string Name;
    ~Files() {
      std::error_code ignored;
      const auto dir = core::DaemonLockPaths::LockDirectory();
      fs::remove(core::DaemonLockPaths::LockPath(Name, dir), ignored);
      fs::remove(core::DaemonLockPaths::PidPath(Name, dir), ignored);
    }
  } files{name};
  ChildProcess daemon(
      ShapedRoute::Ip,
      route.Command(morvantel::testing::DaemonExe(), {"--server-url", server.BaseUrl(), "--name", name}),
      environment, root.Path(), "daemon");
  ASSERT_TRUE(PollUntil(
      [&] { return daemon.StandardOutput().find("Connected and registered") != std::string::npos; }, 60s))
      << daemon.StandardError();

  for (const std::string id : {"flood-1", "flood-2"})
    server.SendInvocation("LaunchAgent", R"([{"agent_id":")" + id +
                                             R"(","prompt":"go","vendor":"claude","repo_path":")" +
                                             (root.Path() / "repo").string() + R"("}])");
  // A few seconds of output first: cubic's window has then grown past the modem's queue.
  ASSERT_TRUE(PollUntil(
      [&] {
        std::lock_guard lock(trips.Mutex);
        return trips.OutputBytes["flood-1"] + trips.OutputBytes["flood-2"] > 1'500'000;
      },
      120s))
      << daemon.StandardError();

  constexpr int Questions = 32;
  for (int i = 0; i < Questions; ++i) {
    const std::string id = "q-" + std::to_string(i);
    {
      std::lock_guard lock(trips.Mutex);
      trips.Asked[id] = Clock::now();
    }
    server.SendInvocation("FindRepoForRemote", R"([{"owner":"o","repo":"r"}])", id);
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(PollUntil(
      [&] {
        std::lock_guard lock(trips.Mutex);
        return trips.Seconds.size() == Questions;
      },
      60s))
      << route.Report();
  {
    std::lock_guard lock(trips.Mutex);
    // Behind a full modem the slowest answers take two seconds and more (its queue, and what cubic has in
    // flight beyond it); with the terminal output's flight bounded, about a quarter of a second.
    EXPECT_LT(*std::max_element(trips.Seconds.begin(), trips.Seconds.end()), 1.2) << route.Report();
  }
  EXPECT_EQ(server.ConnectionCount(), 1);
  daemon.Signal(SIGTERM);
  EXPECT_TRUE(daemon.WaitForExit(60s));
}

}  // namespace
}  // namespace morvantel::daemon
