// The daemon's stop with processes its agent left behind, end to end: the real daemon program against the
// test hub server launches one agent (a shell script standing in for `claude`) that starts COUNT processes
// (800 unless told) detached from its terminal, by a parent that ends at once (so the daemon adopts them),
// with their environment cleared (so nothing marks them as the agent's), and waits. With --forker one of them
// keeps starting more such while the daemon stops (at most 3000). Then SIGINT. Reported per round: the time
// from SIGINT to the daemon's exit against the goal of 10 s, and how many of those processes still run 2 s
// after the exit (goal: none).
// With --baseline DAEMON the same rounds run against another build of the daemon (an earlier commit, say)
// in the same run, and each time is also shown as a ratio to that build's.
//
//   ShutdownLeftoversBench [COUNT] [--rounds N] [--forker] [--baseline DAEMON]
//
// Build it in Release: cmake -DCMAKE_BUILD_TYPE=Release ... --target ShutdownLeftoversBench morvantel-daemon
// pty_helper. It starts thousands of processes: run it where that is allowed.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Morvantel.Cli.Core/DaemonLockPaths.h"
#include "Support/ChildProcess.h"
#include "Support/TestHubServer.h"
#include "Support/TestPaths.h"

using namespace morvantel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// $COUNT leftovers, and with $FORKER one that keeps starting more; each names itself with $TAG.
constexpr std::string_view AgentScript = R"SH(#!/bin/sh
i=0
while [ $i -lt "$COUNT" ]; do
  (setsid env -i "$HELPER" leftover "$TAG" </dev/null >/dev/null 2>&1 &)
  i=$((i+1))
done
if [ -n "$FORKER" ]; then
  (setsid env -i /bin/sh -c 'i=0; while [ $i -lt 3000 ]; do ("$0" leftover "$1" </dev/null >/dev/null 2>&1 &); i=$((i+1)); done' \
    "$HELPER" "$TAG" </dev/null >/dev/null 2>&1 &)
fi
echo ready
while :; do sleep 1; done
)SH";

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The running processes whose command line holds `tag`.
std::vector<pid_t> RunningWith(const std::string& tag) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read fails the read (ESRCH).
    try {
      std::ifstream in(entry.path() / "cmdline");
      const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (line.find(tag) == std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text;
      std::getline(stat, text);
      const auto close = text.rfind(')');
      if (close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z')
        found.push_back(std::stoi(name));
    } catch (const std::exception&) {
    }
  }
  return found;
}

void EndAll(const std::string& tag) {
  for (int round = 0; round < 200; ++round) {
    const auto left = RunningWith(tag);
    if (left.empty()) return;
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(20ms);
  }
}

std::string Run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  return out;
}

struct Round {
  double ExitSeconds = 0;
  std::size_t Started = 0;
  std::size_t Left = 0;
};

Round MeasureOnce(const std::string& daemon, const fs::path& root, std::size_t count, bool forker,
                  const std::string& label) {
  const fs::path home = root / "home";
  const fs::path repo = root / "repo";
  const fs::path agent = root / "fake-claude";
  const std::string tag = (root / "leftover").string();
  for (const auto& dir : {home / "config", repo}) fs::create_directories(dir);
  std::ofstream(agent) << AgentScript;
  fs::permissions(agent, fs::perms::owner_all);
  std::ofstream(home / ".gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.com\n";
  const std::string git = "HOME='" + home.string() + "' git -C '" + repo.string() + "' ";
  Run(git + "init -q -b main && echo hello > '" + (repo / "README.md").string() + "' && " + git +
      "add README.md && " + git + "commit -q -m one && " + git +
      "remote add origin git@github.com:Acme/Widget.git");

  const std::string name = "leftovers-bench-" + std::to_string(::getpid()) + "-" + label;
  testing::TestHubOptions options;
  options.KeepTranscript = false;
  testing::TestHubServer server(options);
  server.SetInvocationHandler(testing::AnsweringThePing());
  std::vector<std::string> environment = {"HOME=" + home.string(),
                                          "MORVANTEL_CONFIG_DIR=" + (home / "config").string(),
                                          "PATH=/usr/bin:/bin",
                                          "MORVANTEL_CLAUDE_PATH=" + agent.string(),
                                          "HELPER=" + morvantel::testing::TestHelpersDir() + "/pty_helper",
                                          "TAG=" + tag,
                                          "COUNT=" + std::to_string(count),
                                          "GIT_SSH_COMMAND=/bin/false"};
  if (forker) environment.push_back("FORKER=1");
  // Whatever the daemon leaves is the bench's to end, after the daemon itself (destroyed first), however
  // the round ends.
  struct EndAtExit {
    std::string tag;
    ~EndAtExit() { EndAll(tag); }
  } ending{tag};
  Round result;
  {
    testing::ChildProcess process(daemon, {"--server-url", server.BaseUrl(), "--name", name}, environment,
                                  root, "daemon-" + label);
    if (!testing::PollUntil(
            [&] { return process.StandardOutput().find("Connected and registered") != std::string::npos; }))
      throw std::runtime_error("the daemon did not connect: " + process.StandardError());
    std::this_thread::sleep_for(300ms);
    server.SendInvocation("LaunchAgent",
                          R"([{"agent_id":"heap","prompt":"go","model":"m1","vendor":"claude",)"
                          R"("repo_path":")" +
                              repo.string() + R"("}])");
    if (!testing::PollUntil([&] { return RunningWith(tag).size() >= count; }, 120s))
      throw std::runtime_error("the agent did not start its processes: " + process.StandardOutput());
    result.Started = RunningWith(tag).size();
    const auto interrupted = Clock::now();
    process.Signal(SIGINT);
    if (!process.WaitForExit(300s)) throw std::runtime_error("the daemon did not exit within 300 s");
    result.ExitSeconds = Seconds(Clock::now() - interrupted);
    std::this_thread::sleep_for(2s);
    result.Left = RunningWith(tag).size();
  }
  std::error_code ignored;
  const auto locks = core::DaemonLockPaths::LockDirectory();
  fs::remove(core::DaemonLockPaths::LockPath(name, locks), ignored);
  fs::remove(core::DaemonLockPaths::PidPath(name, locks), ignored);
  return result;
}

std::vector<Round> Measure(const std::string& daemon, const fs::path& root, std::size_t count, bool forker,
                           int rounds, const std::string& label) {
  std::vector<Round> results;
  for (int round = 0; round < rounds; ++round)
    results.push_back(
        MeasureOnce(daemon, root / (label + "-" + std::to_string(round)), count, forker, label));
  return results;
}

void Print(const std::string& label, const std::vector<Round>& rounds, const std::vector<Round>* baseline) {
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    const Round& r = rounds[i];
    std::printf(
        "%s round %zu: %zu processes left by the agent; SIGINT to exit %.2f s (goal 10 s: %.3f); %zu "
        "still running 2 s after the exit (goal 0)",
        label.c_str(), i + 1, r.Started, r.ExitSeconds, r.ExitSeconds / 10.0, r.Left);
    if (baseline && i < baseline->size())
      std::printf("; against the baseline: exit %.4f x", r.ExitSeconds / (*baseline)[i].ExitSeconds);
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 800;
  int rounds = 1;
  bool forker = false;
  std::optional<std::string> baseline;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--baseline" && i + 1 < argc) {
      baseline = argv[++i];
    } else if (arg == "--forker") {
      forker = true;
    } else {
      count = static_cast<std::size_t>(std::stoull(arg));
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path root = fs::temp_directory_path() / ("leftovers-bench-" + std::to_string(::getpid()));
  int code = 0;
  try {
    std::optional<std::vector<Round>> before;
    if (baseline) {
      before = Measure(*baseline, root, count, forker, rounds, "baseline");
      Print("baseline", *before, nullptr);
    }
    const auto after = Measure(morvantel::testing::DaemonExe(), root, count, forker, rounds, "this");
    Print("this build", after, before ? &*before : nullptr);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ShutdownLeftoversBench: %s\n", error.what());
    code = 1;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return code;
}
