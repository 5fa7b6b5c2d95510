// The real daemon program's clean-up of many agents' worktrees in one repository, end to end against the
// test hub server, each beside the least that does the same job (the floor), measured in the same run, and
// against another build of the daemon given with --baseline (an earlier commit, say).
//
//   sweep  A dead run left N agent records (0, 100 and 500 unless told), each with a real worktree on a
//          branch of its own, every fourth with a fetched ref and every third with servers in the user's
//          ~/.claude.json. The time from the daemon's start to DaemonConnect at the hub (at most 60 s), and
//          what is left then. The floor: one walk of /proc reading every process's stat, status and
//          environ, the folders deleted, one `git worktree prune`, one `git branch -D` of all the branches,
//          one `git update-ref --stdin` of the refs and one rewrite of ~/.claude.json.
//   stop   N agents (64 and 128 unless told; a shell script standing in for `claude`) in one repository, on a
//          quiet machine and with a CPU hog on every core: the time from SIGINT to the daemon's exit and the
//          worktrees, branches and records left. Goal: nothing left, exit within 8 s (the 5 s grace plus 3 s).
//          The floor: the same agents' processes killed, then the folders, one prune and one `branch -D`.
//
//   CleanupBatchDaemonBench [sweep|stop] [N...] [--baseline DAEMON]
//
// Build it in Release: cmake -DCMAKE_BUILD_TYPE=Release -DMORVANTEL_TESTS=ON -DMORVANTEL_BENCH=ON ...
// --target CleanupBatchDaemonBench morvantel-daemon. The hogs take every core for a few seconds a round.

#include <signal.h>
#include <sys/wait.h>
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
#include "Morvantel.Platform/Process/MarkedProcesses.h"
#include "Support/ChildProcess.h"
#include "Support/TestHubServer.h"
#include "Support/TestPaths.h"

using namespace morvantel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view AgentScript = "#!/bin/sh\necho ready\nwhile :; do sleep 1; done\n";
constexpr auto kConnectLimit = 60s;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void Shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::size_t EntriesIn(const fs::path& folder) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++count;
  return count;
}

// A home, a repository with one commit and the agent script; the daemon under a name of its own.
struct World {
  World(const fs::path& root, const std::string& label) : root(root) {
    fs::create_directories(Home() / "config");
    fs::create_directories(Repo());
    std::ofstream(Agent()) << AgentScript;
    fs::permissions(Agent(), fs::perms::owner_all);
    std::ofstream(Home() / ".gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.com\n";
    Shell(Git() + "init -q -b main && echo hello > '" + (Repo() / "README.md").string() + "' && " + Git() +
          "add README.md && " + Git() + "commit -q -m one");
    name = "cleanup-bench-" + std::to_string(::getpid()) + "-" + label;
  }
  ~World() {
    daemon.reset();
    std::error_code ignored;
    const auto locks = core::DaemonLockPaths::LockDirectory();
    fs::remove(core::DaemonLockPaths::LockPath(name, locks), ignored);
    fs::remove(core::DaemonLockPaths::PidPath(name, locks), ignored);
    fs::remove_all(Records(), ignored);
    fs::remove_all(root, ignored);
  }
  fs::path Home() const { return root / "home"; }
  fs::path Repo() const { return root / "repo"; }
  fs::path Agent() const { return root / "fake-claude"; }
  fs::path Worktrees() const { return Repo() / ".quorvelin" / "worktrees"; }
  fs::path Records() const {
    return core::DaemonLockPaths::AgentRecordsPath(name, core::DaemonLockPaths::LockDirectory());
  }
  std::string Git() const { return "HOME='" + Home().string() + "' git -C '" + Repo().string() + "' "; }
  std::size_t Branches() const {
    const std::string command = Git() + "branch --list 'quorvelin/*' | wc -l";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::size_t count = 0;
    if (!pipe || std::fscanf(pipe.get(), "%zu", &count) != 1) return 0;
    return count;
  }

  // N worktrees made as a dead run left them, with their records.
  void LeaveRecords(int count) {
    fs::create_directories(Records());
    const std::string repo = fs::canonical(Repo()).string();
    std::string script = "cd '" + repo + "'";
    std::string user = R"({"projects":{)";
    for (int i = 0; i < count; ++i) {
      char worktreeName[32];
      std::snprintf(worktreeName, sizeof worktreeName, "agent-%014x", i);
      const std::string worktree = (fs::path(repo) / ".quorvelin" / "worktrees" / worktreeName).string();
      script += " && git worktree add -q -b quorvelin/" + std::string(worktreeName) + " '" + worktree + "'";
      std::string fetched = "null";
      if (i % 4 == 0) {
        fetched = "\"refs/morvantel/review/" + std::string(worktreeName) + "\"";
        script += " && git update-ref refs/morvantel/review/" + std::string(worktreeName) + " HEAD";
      }
      if (i % 3 == 0)
        user += (user.back() == '{' ? "\"" : ",\"") + worktree +
                R"(":{"hasTrustDialogAccepted":true,"mcpServers":{"pr":{"command":"x"}}})";
      std::ofstream(Records() / (std::string(worktreeName) + ".json"))
          << R"({"agent_id":"old-)" << i
          << R"(","run_id":"0123456789abcdef0123456789abcdef","daemon_pid":1,"daemon_started":null,)"
          << R"("vendor":"claude","repo":")" << repo << R"(","worktree":")" << worktree
          << R"(","branch":"quorvelin/)" << worktreeName << R"(","fetched_ref":)" << fetched
          << R"(,"mcp_config":null})";
      // One shell per hundred worktrees keeps the command line short.
      if (i % 100 == 99 || i == count - 1) {
        Shell("HOME='" + Home().string() + "' sh -c \"" + script + "\"");
        script = "cd '" + repo + "'";
      }
    }
    std::ofstream(Home() / ".claude.json") << user << "}}";
  }

  void Spawn(const std::string& program, int maxAgents) {
    daemon = std::make_unique<testing::ChildProcess>(
        program, std::vector<std::string>{"--server-url", server.BaseUrl(), "--name", name},
        std::vector<std::string>{"HOME=" + Home().string(),
                                 "MORVANTEL_CONFIG_DIR=" + (Home() / "config").string(), "PATH=/usr/bin:/bin",
                                 "MORVANTEL_CLAUDE_PATH=" + Agent().string(),
                                 "MORVANTEL_MAX_AGENTS=" + std::to_string(maxAgents)},
        root, "daemon");
  }
  std::optional<Clock::time_point> ReadAt(const std::string& target) const {
    for (const auto& record : server.InvocationsOf(target)) return record.ReadAt;
    return std::nullopt;
  }

  fs::path root;
  std::string name;
  mutable testing::TestHubServer server;
  std::unique_ptr<testing::ChildProcess> daemon;
};

// The least that does the sweep's job for the records LeaveRecords made.
double SweepFloor(World& world, int count) {
  const auto started = Clock::now();
  const std::vector<std::string> marks = {"MORVANTEL_DAEMON_RUN_ID=0123456789abcdef0123456789abcdef"};
  platform::process::FindMarkedProcesses(marks);
  fs::remove_all(world.Worktrees());
  std::string branches;
  std::string refs;
  for (int i = 0; i < count; ++i) {
    char worktreeName[32];
    std::snprintf(worktreeName, sizeof worktreeName, "agent-%014x", i);
    branches += " quorvelin/" + std::string(worktreeName);
    if (i % 4 == 0) refs += "delete refs/morvantel/review/" + std::string(worktreeName) + "\n";
  }
  if (count > 0) {
    Shell(world.Git() + "worktree prune");
    Shell(world.Git() + "branch -q -D --" + branches);
    std::ofstream(world.root / "refs") << refs;
    Shell(world.Git() + "update-ref --stdin < '" + (world.root / "refs").string() + "'");
    std::ifstream in(world.Home() / ".claude.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(world.Home() / ".claude.json.new") << text;
    fs::rename(world.Home() / ".claude.json.new", world.Home() / ".claude.json");
  }
  return Seconds(Clock::now() - started);
}

struct SweepRound {
  std::optional<double> Connected;
  std::size_t RecordsLeft = 0;
};

SweepRound MeasureSweep(const std::string& program, const fs::path& root, int count,
                        const std::string& label) {
  World world(root, label);
  world.LeaveRecords(count);
  world.server.SetInvocationHandler(testing::AnsweringThePing());
  const auto started = Clock::now();
  world.Spawn(program, 5);
  SweepRound round;
  if (testing::PollUntil([&] { return world.ReadAt("DaemonConnect").has_value(); }, kConnectLimit))
    round.Connected = Seconds(*world.ReadAt("DaemonConnect") - started);
  round.RecordsLeft = EntriesIn(world.Records());
  world.daemon->Signal(SIGKILL);
  world.daemon->WaitForExit(60s);
  return round;
}

// A process spinning on each core until the guard ends them.
struct Hogs {
  explicit Hogs(bool on) {
    if (!on) return;
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids.push_back(pid);
    }
  }
  ~Hogs() {
    for (const pid_t pid : pids) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  }
  std::vector<pid_t> pids;
};

struct StopRound {
  std::optional<double> Exited;
  std::size_t Folders = 0;
  std::size_t Branches = 0;
  std::size_t Records = 0;
};

StopRound MeasureStop(const std::string& program, const fs::path& root, int agents, bool busy,
                      const std::string& label) {
  World world(root, label);
  world.server.SetInvocationHandler(testing::AnsweringThePing());
  world.Spawn(program, agents);
  if (!testing::PollUntil([&] { return world.ReadAt("DaemonConnect").has_value(); }, kConnectLimit))
    throw std::runtime_error("the daemon did not connect: " + world.daemon->StandardError());
  std::this_thread::sleep_for(300ms);
  const std::string repo = fs::canonical(world.Repo()).string();
  for (int i = 0; i < agents; ++i)
    world.server.SendInvocation("LaunchAgent", R"([{"agent_id":"a)" + std::to_string(i) +
                                                   R"(","prompt":"p","model":"m1","vendor":"claude",)"
                                                   R"("repo_path":")" +
                                                   repo + R"("}])");
  if (!testing::PollUntil(
          [&] {
            return world.server.InvocationsOf("AgentRegistered").size() == static_cast<std::size_t>(agents);
          },
          300s))
    throw std::runtime_error("the agents did not start: " + world.daemon->StandardOutput());
  StopRound round;
  {
    const Hogs hogs(busy);
    const auto interrupted = Clock::now();
    world.daemon->Signal(SIGINT);
    if (world.daemon->WaitForExit(60s)) round.Exited = Seconds(Clock::now() - interrupted);
  }
  round.Folders = EntriesIn(world.Worktrees());
  round.Branches = world.Branches();
  round.Records = EntriesIn(world.Records());
  return round;
}

// The least that does the stop's job: the agents' processes killed, the folders, one prune, one branch -D.
double StopFloor(const fs::path& root, int agents, bool busy) {
  World world(root, "floor");
  std::string script = "cd '" + fs::canonical(world.Repo()).string() + "'";
  std::string branches;
  std::vector<pid_t> sleepers;
  for (int i = 0; i < agents; ++i) {
    script += " && git worktree add -q -b quorvelin/floor-" + std::to_string(i) +
              " .quorvelin/worktrees/floor-" + std::to_string(i);
    branches += " quorvelin/floor-" + std::to_string(i);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    sleepers.push_back(pid);
  }
  Shell("HOME='" + world.Home().string() + "' sh -c \"" + script + "\"");
  const Hogs hogs(busy);
  const auto started = Clock::now();
  for (const pid_t pid : sleepers) ::kill(pid, SIGKILL);
  for (const pid_t pid : sleepers) ::waitpid(pid, nullptr, 0);
  fs::remove_all(world.Worktrees());
  Shell(world.Git() + "worktree prune");
  Shell(world.Git() + "branch -q -D --" + branches);
  return Seconds(Clock::now() - started);
}

std::string Ratio(const std::optional<double>& now, double base) {
  char text[64];
  if (!now || base <= 0) return "-";
  std::snprintf(text, sizeof text, "%.2f x", *now / base);
  return text;
}

double Load() {
  double load = 0;
  if (FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &load) != 1) load = 0;
    std::fclose(file);
  }
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  std::string section;
  std::vector<int> counts;
  std::optional<std::string> baseline;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--baseline" && i + 1 < argc)
      baseline = argv[++i];
    else if (arg == "sweep" || arg == "stop")
      section = arg;
    else
      counts.push_back(std::stoi(arg));
  }
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path root = fs::temp_directory_path() / ("cleanup-bench-" + std::to_string(::getpid()));
  std::vector<std::pair<std::string, std::string>> builds;
  if (baseline) builds.emplace_back("baseline", *baseline);
  builds.emplace_back("this build", morvantel::testing::DaemonExe());
  int code = 0;
  int run = 0;
  try {
    if (section.empty() || section == "sweep") {
      for (const int count : counts.empty() ? std::vector<int>{0, 100, 500} : counts) {
        double floor = 0;
        {
          World world(root / std::to_string(++run), "floor");
          world.LeaveRecords(count);
          floor = SweepFloor(world, count);
        }
        std::printf("sweep, %d records, load %.1f: floor %.3f s\n", count, Load(), floor);
        for (const auto& [label, program] : builds) {
          const std::string folder = std::to_string(++run);
          const auto round = MeasureSweep(program, root / folder, count, folder);
          std::printf("sweep, %d records, %s: start to DaemonConnect %s (%s the floor), %zu records left\n",
                      count, label.c_str(), bench::Figure(round.Connected, 60).c_str(),
                      Ratio(round.Connected, floor).c_str(), round.RecordsLeft);
          std::fflush(stdout);
        }
      }
    }
    if (section.empty() || section == "stop") {
      for (const int agents : counts.empty() || section.empty() ? std::vector<int>{64, 128} : counts) {
        for (const bool busy : {false, true}) {
          const double floor = StopFloor(root / std::to_string(++run), agents, busy);
          std::printf("stop, %d agents, %s, load %.1f: floor %.3f s\n", agents,
                      busy ? "every core busy" : "quiet", Load(), floor);
          for (const auto& [label, program] : builds) {
            const std::string folder = std::to_string(++run);
            const auto round = MeasureStop(program, root / folder, agents, busy, folder);
            std::printf(
                "stop, %d agents, %s, %s: SIGINT to exit %s (%s the floor); left: %zu worktrees, %zu "
                "branches, %zu "
                "records\n",
                agents, busy ? "every core busy" : "quiet", label.c_str(),
                bench::Figure(round.Exited, 60).c_str(), Ratio(round.Exited, floor).c_str(), round.Folders,
                round.Branches, round.Records);
            std::fflush(stdout);
          }
        }
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "CleanupBatchDaemonBench: %s\n", error.what());
    code = 1;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return code;
}
