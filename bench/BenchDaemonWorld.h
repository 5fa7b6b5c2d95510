#pragma once
// What the benches that run the real daemon program stand it up in: a home, a git repository with one commit
// (and an origin on the code host that nothing fetches from), an agent script standing in for `claude`, and
// the test hub server. The daemon runs under a name of its own; its lock, pid and agent records go at the end.
// Used from one thread.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Morvantel.Cli.Core/DaemonLockPaths.h"
#include "Support/ChildProcess.h"
#include "Support/TestHubServer.h"
#include "Support/TestPaths.h"

namespace morvantel::bench {

struct BenchDaemonWorld {
  // `name` is made unique with the bench's pid.
  BenchDaemonWorld(std::filesystem::path folder, const std::string& label, std::string_view agentScript,
                   testing::TestHubOptions options = {})
      : root(std::move(folder)), server(std::move(options)) {
    namespace fs = std::filesystem;
    fs::create_directories(Home() / "config");
    fs::create_directories(Repo());
    std::ofstream(Agent()) << agentScript;
    fs::permissions(Agent(), fs::perms::owner_all);
    std::ofstream(Home() / ".gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.com\n";
    const std::string git = "HOME='" + Home().string() + "' git -C '" + Repo().string() + "' ";
    if (std::system((git + "init -q -b main && echo hello > '" + (Repo() / "README.md").string() + "' && " +
                     git + "add README.md && " + git + "commit -q -m one && " + git +
                     "remote add origin git@github.com:Acme/Widget.git")
                        .c_str()) != 0)
      throw std::runtime_error("cannot make the repository");
    name = label + "-" + std::to_string(::getpid());
  }
  ~BenchDaemonWorld() {
    daemon.reset();
    std::error_code ignored;
    const auto locks = core::DaemonLockPaths::LockDirectory();
    std::filesystem::remove(core::DaemonLockPaths::LockPath(name, locks), ignored);
    std::filesystem::remove(core::DaemonLockPaths::PidPath(name, locks), ignored);
    std::filesystem::remove_all(core::DaemonLockPaths::AgentRecordsPath(name, locks), ignored);
  }
  BenchDaemonWorld(const BenchDaemonWorld&) = delete;
  BenchDaemonWorld& operator=(const BenchDaemonWorld&) = delete;

  std::filesystem::path Home() const { return root / "home"; }
  std::filesystem::path Repo() const { return root / "repo"; }
  std::filesystem::path Agent() const { return root / "fake-claude"; }

  // Starts `program` against the hub, with `extra` added to its environment; does not wait.
  void Spawn(const std::string& program, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> environment{
        "HOME=" + Home().string(), "MORVANTEL_CONFIG_DIR=" + (Home() / "config").string(),
        "PATH=/usr/bin:/bin", "MORVANTEL_CLAUDE_PATH=" + Agent().string(), "GIT_SSH_COMMAND=/bin/false"};
    environment.insert(environment.end(), extra.begin(), extra.end());
    daemon = std::make_unique<testing::ChildProcess>(
        program, std::vector<std::string>{"--server-url", server.BaseUrl(), "--name", name}, environment,
        root, "daemon");
  }
  // The LaunchAgent record of the agent script in the repository.
  std::string LaunchRecord(const std::string& id, const std::string& prompt) const {
    return testing::TestHubServer::InvocationRecord(
        "LaunchAgent", R"([{"agent_id":")" + id + R"(","prompt":")" + prompt +
                           R"(","model":"m1","vendor":"claude","repo_path":")" + Repo().string() + R"("}])");
  }

  std::filesystem::path root;
  std::string name;
  mutable testing::TestHubServer server;
  std::unique_ptr<testing::ChildProcess> daemon;
};

// The daemon programs a run measures, as (label, program): the baseline given first, if any, then this build.
inline std::vector<std::pair<std::string, std::string>> BuildsToRun(
    const std::optional<std::string>& baseline) {
  std::vector<std::pair<std::string, std::string>> builds;
  if (baseline) builds.emplace_back("baseline", *baseline);
  builds.emplace_back("this build", morvantel::testing::DaemonExe());
  return builds;
}

// A time in seconds for a table, or that none came within `limit` seconds.
inline std::string Figure(const std::optional<double>& seconds, double limit) {
  char text[64];
  if (seconds)
    std::snprintf(text, sizeof text, "%.3f s", *seconds);
  else
    std::snprintf(text, sizeof text, "none within %.0f s", limit);
  return text;
}

}  // namespace morvantel::bench
