// Two windows of the real daemon program against the test hub server, end to end, each against another build
// of the daemon given with --baseline (an earlier commit, say) in the same run.
//
//   stop     An agent (a shell script standing in for `claude`) is frozen with SIGSTOP and stopped: the time
//            from StopAgent to AgentUnregistered (at most 60 s), then from SIGINT to the daemon's exit (at
//            most 60 s); without, and with, a stranger holding a file open on a FUSE file system that never
//            answers the daemon's threads (tests/Support/Helpers/fuse_helper; needs root).
//   startup  A dead run left 0, 5 and 40 agent records; the server sends LaunchAgent 50 ms after its answer
//            to DaemonConnect, and (another round) right behind that answer: the time from DaemonConnect to
//            AgentRegistered (at most 40 s).
//
//   StopAndStartupDaemonBench [stop|startup] [--baseline DAEMON]
//
// Build it in Release: cmake -DCMAKE_BUILD_TYPE=Release -DMORVANTEL_TESTS=ON -DMORVANTEL_BENCH=ON ...
// --target StopAndStartupDaemonBench morvantel-daemon pty_helper fuse_helper.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchDaemonWorld.h"
#include "Morvantel.Cli.Core/DaemonLockPaths.h"
#include "Support/ChildProcess.h"
#include "Support/TestHubServer.h"
#include "Support/TestPaths.h"

using namespace morvantel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view AgentScript = R"SH(#!/bin/sh
echo $$ > "$AGENT_PID"
case "$*" in
  *sleep*) echo ready; while :; do sleep 1; done ;;
  *) echo ready; sleep 1; exit 0 ;;
esac
)SH";

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The bench's world, started until the daemon is registered.
struct World : bench::BenchDaemonWorld {
  World(const fs::path& root, const std::string& label)
      : BenchDaemonWorld(root, "stop-startup-bench-" + label, AgentScript) {}

  void Start(const std::string& program) {
    Spawn(program, {"AGENT_PID=" + (root / "agent.pid").string()});
    if (!testing::PollUntil(
            [&] { return daemon->StandardOutput().find("Connected and registered") != std::string::npos; },
            120s))
      throw std::runtime_error("the daemon did not connect: " + daemon->StandardError());
  }
  std::optional<Clock::time_point> ReadAt(const std::string& target) const {
    for (const auto& record : server.InvocationsOf(target)) return record.ReadAt;
    return std::nullopt;
  }
};

struct StopRound {
  std::optional<double> Unregistered;
  std::optional<double> Exited;
};

StopRound MeasureStop(const std::string& program, const fs::path& root, bool stalled,
                      const std::string& label) {
  World world(root, label);
  world.server.SetInvocationHandler(testing::AnsweringThePing());
  world.Start(program);
  std::this_thread::sleep_for(300ms);
  world.server.SendRaw(world.LaunchRecord("frozen", "sleep"));
  if (!testing::PollUntil([&] { return world.ReadAt("AgentRegistered").has_value(); }, 60s))
    throw std::runtime_error("the agent did not start: " + world.daemon->StandardOutput());
  pid_t agent = 0;
  testing::PollUntil([&] { return (std::ifstream(root / "agent.pid") >> agent) && agent > 0; });
  struct EndAtExit {
    pid_t pid;
    ~EndAtExit() { ::kill(pid, SIGKILL); }
  } ending{agent};
  std::unique_ptr<testing::ChildProcess> share;
  if (stalled) {
    fs::create_directories(root / "mount");
    share = std::make_unique<testing::ChildProcess>(
        morvantel::testing::TestHelpersDir() + "/fuse_helper",
        std::vector<std::string>{(root / "mount").string(), std::to_string(world.daemon->Pid())},
        std::vector<std::string>{}, root, "share");
    if (!testing::PollUntil([&] { return share->StandardOutput() == "holding\n" || share->HasExited(); }) ||
        share->HasExited())
      throw std::runtime_error("no FUSE file system: " + share->StandardError());
  }
  ::kill(agent, SIGSTOP);
  StopRound round;
  const auto stopped = Clock::now();
  world.server.SendInvocation("StopAgent", R"(["frozen"])");
  if (testing::PollUntil([&] { return world.ReadAt("AgentUnregistered").has_value(); }, 60s))
    round.Unregistered = Seconds(*world.ReadAt("AgentUnregistered") - stopped);
  const auto interrupted = Clock::now();
  world.daemon->Signal(SIGINT);
  if (world.daemon->WaitForExit(60s)) round.Exited = Seconds(Clock::now() - interrupted);
  return round;
}

// The launch goes `after` the answer to DaemonConnect (0: right behind it, in the same write).
std::optional<double> MeasureStartup(const std::string& program, const fs::path& root, int records,
                                     std::chrono::milliseconds after, const std::string& label) {
  World world(root, label);
  const fs::path folder =
      core::DaemonLockPaths::AgentRecordsPath(world.name, core::DaemonLockPaths::LockDirectory());
  fs::create_directories(folder);
  const std::string repo = fs::canonical(world.Repo()).string();
  for (int i = 0; i < records; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "agent-%014x", i);
    const std::string worktree = (fs::path(repo) / ".quorvelin" / "worktrees" / name).string();
    fs::create_directories(worktree);
    std::ofstream(folder / (std::string(name) + ".json"))
        << R"({"agent_id":"old-)" << i
        << R"(","run_id":"0123456789abcdef0123456789abcdef","daemon_pid":1,"daemon_started":null,)"
        << R"("vendor":"claude","repo":")" << repo << R"(","worktree":")" << worktree
        << R"(","branch":"quorvelin/)" << name << R"(","fetched_ref":null,"mcp_config":null})";
  }
  const std::string launch = world.LaunchRecord("early", "run");
  std::thread later;
  world.server.SetInvocationHandler(testing::AnsweringThePing([&](const testing::TestHubRecord& record) {
    if (record.Target() != "DaemonConnect") return testing::TestHubReply::Void();
    if (after.count() == 0) {
      world.server.SendRaw(launch);
    } else {
      later = std::thread([&] {
        std::this_thread::sleep_for(after);
        world.server.SendRaw(launch);
      });
    }
    return testing::TestHubReply::Void();
  }));
  struct JoinAtExit {
    std::thread& thread;
    ~JoinAtExit() {
      if (thread.joinable()) thread.join();
    }
  } joining{later};
  world.Start(program);
  std::optional<double> result;
  if (testing::PollUntil([&] { return world.ReadAt("AgentRegistered").has_value(); }, 40s))
    result = Seconds(*world.ReadAt("AgentRegistered") - *world.ReadAt("DaemonConnect"));
  testing::PollUntil([&] { return !world.server.InvocationsOf("AgentUnregistered").empty(); }, 30s);
  world.daemon->Signal(SIGINT);
  world.daemon->WaitForExit(60s);
  return result;
}

std::string Ratio(const std::optional<double>& now, const std::optional<double>& before, double limit) {
  char text[64];
  // A baseline that never came counts as its limit: the ratio is then at most what it shows.
  const double base = before ? *before : limit;
  if (!now) return "-";
  std::snprintf(text, sizeof text, "%s%.4f x", before ? "" : "<= ", *now / base);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string section;
  std::optional<std::string> baseline;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--baseline" && i + 1 < argc)
      baseline = argv[++i];
    else
      section = arg;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path root = fs::temp_directory_path() / ("stop-startup-bench-" + std::to_string(::getpid()));
  const auto builds = bench::BuildsToRun(baseline);
  int code = 0;
  try {
    int run = 0;
    if (section.empty() || section == "stop") {
      for (const bool stalled : {false, true}) {
        std::optional<StopRound> before;
        for (const auto& [label, program] : builds) {
          const std::string folder = std::to_string(++run);
          const auto round = MeasureStop(program, root / folder, stalled, folder);
          std::printf("stop, %s, %s: StopAgent to AgentUnregistered %s, SIGINT to exit %s",
                      stalled ? "a file held open on a stalled FUSE mount" : "no stalled mount",
                      label.c_str(), bench::Figure(round.Unregistered, 60).c_str(),
                      bench::Figure(round.Exited, 60).c_str());
          if (before)
            std::printf("; against the baseline: %s, %s",
                        Ratio(round.Unregistered, before->Unregistered, 60).c_str(),
                        Ratio(round.Exited, before->Exited, 60).c_str());
          std::printf("\n");
          std::fflush(stdout);
          if (!before) before = round;
        }
      }
    }
    if (section.empty() || section == "startup") {
      for (const auto after : {50ms, 0ms}) {
        for (const int records : {0, 5, 40}) {
          std::optional<std::optional<double>> before;
          for (const auto& [label, program] : builds) {
            const std::string folder = std::to_string(++run);
            const auto seconds = MeasureStartup(program, root / folder, records, after, folder);
            std::printf(
                "startup, %d records, launch sent %lld ms after the DaemonConnect answer, %s: "
                "DaemonConnect to AgentRegistered %s",
                records, static_cast<long long>(after.count()), label.c_str(),
                bench::Figure(seconds, 40).c_str());
            if (before) std::printf("; against the baseline: %s", Ratio(seconds, *before, 40).c_str());
            std::printf("\n");
            std::fflush(stdout);
            if (!before) before = seconds;
          }
        }
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "StopAndStartupDaemonBench: %s\n", error.what());
    code = 1;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return code;
}
