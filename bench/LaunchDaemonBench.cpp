// The real daemon program's launch against the test hub server: the time from LaunchAgent leaving the server
// to the agent's first terminal output read there, beside the floor, the least that makes the same agent
// run: `git worktree add -b` and the agent's exec under a pseudo terminal, read until its first byte. They
// take turns in the same repository, one launch at a time: the floor, then each build's daemon (both run
// side by side with --baseline). The agent, a shell script standing in for `claude`, prints a line and
// waits for one.
//
//   single  For repositories of 1, 5,000 and 60,000 committed files: the median of ROUNDS rounds (7), after
//           one round of each that is not counted.
//   burst   BURST launches (50) sent back to back into the 1-file repository, to the last one's first byte,
//           beside BURST floors one after another.
//
//   LaunchDaemonBench [single|burst] [--rounds N] [--burst N] [--files N,N,...] [--baseline DAEMON]
//
// Build it in Release: cmake -DCMAKE_BUILD_TYPE=Release -DMORVANTEL_TESTS=ON -DMORVANTEL_BENCH=ON ...
// --target LaunchDaemonBench morvantel-daemon.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Morvantel.Cli.Core/DaemonLockPaths.h"
#include "Support/ChildProcess.h"
#include "Support/TestHubServer.h"
#include "Support/TestPaths.h"

extern char** environ;

using namespace morvantel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view AgentScript = "#!/bin/sh\necho ready\nread line\nexit 0\n";

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs `args` (a program on PATH first) in `folder` to its exit, its output dropped; its exit code.
int Run(const std::vector<std::string>& args, const fs::path& folder) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void MustRun(const std::vector<std::string>& args, const fs::path& folder) {
  if (Run(args, folder) != 0)
    throw std::runtime_error("failed: " + args[0] + " " + args.at(1) + " in " + folder.string());
}

// A repository of `files` committed files, 100 to a folder.
void MakeRepository(const fs::path& repo, int files) {
  fs::create_directories(repo);
  MustRun({"git", "init", "-q", "-b", "main"}, repo);
  for (int i = 0; i < files; ++i) {
    const fs::path folder = repo / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(folder);
    std::ofstream(folder / ("f" + std::to_string(i) + ".txt")) << "file " << i << "\n";
  }
  MustRun({"git", "add", "-A"}, repo);
  MustRun({"git", "commit", "-q", "-m", "files"}, repo);
}

// The floor's agent, running in its worktree.
struct FloorAgent {
  pid_t Pid = -1;
  int Master = -1;
  fs::path Worktree;
  std::string Branch;
};

// The floor of one launch: the worktree, then the agent under a pty, to its first byte.
double FloorLaunch(const fs::path& repo, const fs::path& agent, const std::string& name,
                   std::vector<FloorAgent>& running) {
  FloorAgent floor{.Worktree = repo / ".quorvelin" / "worktrees" / name, .Branch = "quorvelin/" + name};
  const auto start = Clock::now();
  MustRun({"git", "worktree", "add", "-b", floor.Branch, "--", floor.Worktree.string()}, repo);
  winsize size{.ws_row = 40, .ws_col = 120, .ws_xpixel = 0, .ws_ypixel = 0};
  floor.Pid = ::forkpty(&floor.Master, nullptr, nullptr, &size);
  if (floor.Pid == 0) {
    if (::chdir(floor.Worktree.c_str()) == 0)
      ::execl(agent.c_str(), agent.c_str(), "ready", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  if (floor.Pid < 0) throw std::runtime_error("forkpty failed");
  char byte = 0;
  ssize_t n = 0;
  while ((n = ::read(floor.Master, &byte, 1)) < 0 && errno == EINTR) {
  }
  const auto first = Clock::now();
  running.push_back(floor);
  if (n != 1) throw std::runtime_error("the floor's agent printed nothing");
  return Seconds(first - start);
}

void StopFloors(const fs::path& repo, std::vector<FloorAgent>& running) {
  for (const auto& floor : running) {
    if (::write(floor.Master, "\r", 1) != 1) ::kill(floor.Pid, SIGKILL);
    ::waitpid(floor.Pid, nullptr, 0);
    ::close(floor.Master);
    MustRun({"git", "worktree", "remove", "--force", "--", floor.Worktree.string()}, repo);
    MustRun({"git", "branch", "-q", "-D", "--", floor.Branch}, repo);
  }
  running.clear();
}

testing::TestHubOptions HubOptions() {
  testing::TestHubOptions options;
  options.KeepTranscript = false;
  return options;
}

// The daemon under a name of its own against the test hub, with what the hub saw of each agent.
class Daemon {
 public:
  Daemon(const std::string& program, const fs::path& root, const fs::path& agent) : server_(HubOptions()) {
    server_.SetInvocationHandler(testing::AnsweringThePing());
    server_.SetRecordObserver([this](const testing::TestHubRecord& record) {
      const std::string target = record.Target();
      if (target != "SendTerminalOutput" && target != "AgentUnregistered" && target != "LaunchFailed") return;
      std::lock_guard lock(mutex_);
      seen_.push_back({target, record.ArgumentsJson(), record.ReadAt});
    });
    server_.SetSendObserver([this](const std::string& text) {
      if (text.find("\"LaunchAgent\"") == std::string::npos) return;
      const auto now = Clock::now();
      std::lock_guard lock(mutex_);
      seen_.push_back({"LaunchAgent", text, now});
    });
    static int daemons = 0;
    name_ = "launch-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++daemons);
    const fs::path config = root / ("config-" + name_);
    fs::create_directories(config);
    process_ = std::make_unique<testing::ChildProcess>(
        program, std::vector<std::string>{"--server-url", server_.BaseUrl(), "--name", name_},
        std::vector<std::string>{"HOME=" + std::string(std::getenv("HOME")),
                                 "MORVANTEL_CONFIG_DIR=" + config.string(), "PATH=/usr/bin:/bin",
                                 "MORVANTEL_CLAUDE_PATH=" + agent.string(), "MORVANTEL_MAX_AGENTS=64",
                                 "GIT_SSH_COMMAND=/bin/false"},
        root, name_);
    if (!testing::PollUntil(
            [&] { return process_->StandardOutput().find("Connected and registered") != std::string::npos; },
            120s))
      throw std::runtime_error("the daemon did not connect: " + process_->StandardError());
    // Agent hosting is built right after the first registration.
    std::this_thread::sleep_for(300ms);
  }
  ~Daemon() {
    process_->Signal(SIGINT);
    process_->WaitForExit(120s);
    process_.reset();
    std::error_code ignored;
    const auto locks = core::DaemonLockPaths::LockDirectory();
    fs::remove(core::DaemonLockPaths::LockPath(name_, locks), ignored);
    fs::remove(core::DaemonLockPaths::PidPath(name_, locks), ignored);
    fs::remove_all(core::DaemonLockPaths::AgentRecordsPath(name_, locks), ignored);
  }

  // Sends the launches of `ids` in `repo` back to back; the time from the first leaving to the last one's
  // first terminal output.
  double Launch(const std::vector<std::string>& ids, const fs::path& repo) {
    for (const auto& id : ids) {
      server_.SendInvocation("LaunchAgent", R"([{"agent_id":")" + id +
                                                R"(","prompt":"ready","model":"m1","vendor":"claude",)" +
                                                R"("repo_path":")" + repo.string() + R"("}])");
    }
    std::optional<Clock::time_point> sent, last;
    const bool all = testing::PollUntil(
        [&] {
          sent = FirstOf("LaunchAgent", ids.front());
          last.reset();
          for (const auto& id : ids) {
            if (const auto failed = FirstOf("LaunchFailed", id))
              throw std::runtime_error("the launch of " + id + " failed: " + process_->StandardOutput());
            const auto first = FirstOf("SendTerminalOutput", id);
            if (!first) return false;
            last = std::max(last.value_or(*first), *first);
          }
          return sent.has_value();
        },
        300s);
    if (!all) throw std::runtime_error("not every agent started: " + process_->StandardOutput());
    return Seconds(*last - *sent);
  }
  void Stop(const std::vector<std::string>& ids) {
    for (const auto& id : ids) server_.SendInvocation("StopAgent", R"([")" + id + R"("])");
    for (const auto& id : ids) {
      if (!testing::PollUntil([&] { return FirstOf("AgentUnregistered", id).has_value(); }, 300s))
        throw std::runtime_error("the agent " + id + " did not end");
    }
  }

 private:
  struct Seen {
    std::string Target;
    std::string Text;
    Clock::time_point At;
  };
  std::optional<Clock::time_point> FirstOf(const std::string& target, const std::string& id) {
    const std::string quoted = "\"" + id + "\"";
    std::lock_guard lock(mutex_);
    for (const auto& seen : seen_)
      if (seen.Target == target && seen.Text.find(quoted) != std::string::npos) return seen.At;
    return std::nullopt;
  }

  testing::TestHubServer server_;
  std::mutex mutex_;
  std::vector<Seen> seen_;  // guarded by mutex_
  std::string name_;
  std::unique_ptr<testing::ChildProcess> process_;
};

struct Options {
  int Rounds = 7;
  int Burst = 50;
  std::vector<int> Files{1, 5000, 60000};
  std::string Section;
  std::optional<std::string> Baseline;
};

// The builds measured, each with its own daemon; the first is the baseline when there are two.
struct Build {
  std::string Label;
  std::string Program;
};

// One section's figures: the floor's and each build's.
struct Figures {
  double Floor = 0;
  std::vector<double> Daemons;
};

void Print(const std::string& what, const std::vector<Build>& builds, const Figures& figures) {
  std::printf("%s: floor %.3f s", what.c_str(), figures.Floor);
  for (std::size_t i = 0; i < builds.size(); ++i)
    std::printf("; %s %.3f s, ratio %.2f", builds[i].Label.c_str(), figures.Daemons[i],
                figures.Daemons[i] / figures.Floor);
  if (builds.size() == 2)
    std::printf("; this build / the baseline %.2f", figures.Daemons[1] / figures.Daemons[0]);
  std::printf(" (goal: ratio <= 1.3)\n");
  std::fflush(stdout);
}

std::vector<std::unique_ptr<Daemon>> StartDaemons(const std::vector<Build>& builds, const fs::path& root,
                                                  const fs::path& agent) {
  std::vector<std::unique_ptr<Daemon>> daemons;
  for (const auto& build : builds) daemons.push_back(std::make_unique<Daemon>(build.Program, root, agent));
  return daemons;
}

// In turn: one floor, then one launch through each daemon, each stopped again before the next.
std::vector<double> Round(std::vector<std::unique_ptr<Daemon>>& daemons, const fs::path& repo,
                          const fs::path& agent, int& serial) {
  std::vector<double> times;
  std::vector<FloorAgent> running;
  times.push_back(FloorLaunch(repo, agent, "floor-" + std::to_string(++serial), running));
  StopFloors(repo, running);
  for (auto& daemon : daemons) {
    const std::string id = "a" + std::to_string(++serial);
    times.push_back(daemon->Launch({id}, repo));
    daemon->Stop({id});
  }
  return times;
}

Figures Single(const std::vector<Build>& builds, const fs::path& root, const fs::path& repo,
               const fs::path& agent, int rounds, int& serial) {
  auto daemons = StartDaemons(builds, root, agent);
  // Not counted: caches warm, the repository's exclude line written.
  Round(daemons, repo, agent, serial);
  std::vector<std::vector<double>> times(builds.size() + 1);
  for (int round = 0; round < rounds; ++round) {
    const auto taken = Round(daemons, repo, agent, serial);
    for (std::size_t i = 0; i < taken.size(); ++i) times[i].push_back(taken[i]);
  }
  Figures figures{Median(times[0]), {}};
  for (std::size_t i = 1; i < times.size(); ++i) figures.Daemons.push_back(Median(times[i]));
  return figures;
}

Figures Burst(const std::vector<Build>& builds, const fs::path& root, const fs::path& repo,
              const fs::path& agent, int burst, int& serial) {
  auto daemons = StartDaemons(builds, root, agent);
  Round(daemons, repo, agent, serial);
  Figures figures;
  std::vector<FloorAgent> running;
  for (int i = 0; i < burst; ++i)
    figures.Floor += FloorLaunch(repo, agent, "floor-b" + std::to_string(++serial), running);
  StopFloors(repo, running);
  for (auto& daemon : daemons) {
    std::vector<std::string> ids;
    for (int i = 0; i < burst; ++i) ids.push_back("b" + std::to_string(++serial));
    figures.Daemons.push_back(daemon->Launch(ids, repo));
    daemon->Stop(ids);
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool more = i + 1 < argc;
    if (arg == "--baseline" && more) {
      options.Baseline = argv[++i];
    } else if (arg == "--rounds" && more) {
      options.Rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--burst" && more) {
      options.Burst = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--files" && more) {
      options.Files.clear();
      for (std::string list = argv[++i]; !list.empty();) {
        const auto comma = list.find(',');
        options.Files.push_back(std::atoi(list.substr(0, comma).c_str()));
        list = comma == std::string::npos ? "" : list.substr(comma + 1);
      }
    } else {
      options.Section = arg;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path root = fs::temp_directory_path() / ("launch-bench-" + std::to_string(::getpid()));
  std::vector<Build> builds;
  if (options.Baseline) builds.push_back({"baseline", *options.Baseline});
  builds.push_back({"this build", morvantel::testing::DaemonExe()});
  int code = 0;
  try {
    // The bench's own git and the daemons' read this home only, with an identity and nothing else.
    const fs::path home = root / "home";
    fs::create_directories(home);
    std::ofstream(home / ".gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.com\n";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    const fs::path agent = root / "fake-claude";
    std::ofstream(agent) << AgentScript;
    fs::permissions(agent, fs::perms::owner_all);
    int serial = 0;
    std::map<int, fs::path> repos;
    const auto repoOf = [&](int files) {
      auto& repo = repos[files];
      if (repo.empty()) {
        repo = root / ("repo-" + std::to_string(files));
        MakeRepository(repo, files);
      }
      return repo;
    };
    if (options.Section.empty() || options.Section == "single") {
      for (const int files : options.Files) {
        const Figures figures = Single(builds, root, repoOf(files), agent, options.Rounds, serial);
        Print(std::to_string(files) + " files, median of " + std::to_string(options.Rounds), builds, figures);
      }
    }
    if (options.Section.empty() || options.Section == "burst") {
      const Figures figures = Burst(builds, root, repoOf(1), agent, options.Burst, serial);
      Print(std::to_string(options.Burst) + " launches back to back, 1 file", builds, figures);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "LaunchDaemonBench: %s\n", error.what());
    code = 1;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return code;
}
