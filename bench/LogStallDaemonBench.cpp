// The real daemon program whose standard output nobody reads (a paused terminal, a stalled journal), against
// the test hub server on loopback. Once it is registered its standard output, a pipe, is read no more
// ("blocked") or 256 bytes every 0.5 s ("slow") for 20 s. Meanwhile the hub sends 3,000 invocations of
// methods the daemon has no handler for (one warning line each; "flood": 30,000, blocked, more than the log's
// queue takes), then one FindRepoForRemote a second.
// Reported per mode: how many searches were answered and their slowest round trip (the goal: under 2 s), the
// hub connections made (1: the link was kept), and the daemon's peak resident memory.
// With --baseline DAEMON the same runs go first against another build (an earlier commit, say).
//
//   LogStallDaemonBench [blocked|slow|flood] [--baseline DAEMON]
//
// Build it in Release: cmake -DCMAKE_BUILD_TYPE=Release ... --target LogStallDaemonBench morvantel-daemon

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DaemonBaseline.h"
#include "Morvantel.Cli.Core/DaemonLockPaths.h"
#include "Support/ChildProcess.h"
#include "Support/TestHubServer.h"
#include "Support/TestPaths.h"

using namespace morvantel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// "flood": blocked, with ten times the unknown invocations, more lines than the log's queue takes.
int UnknownInvocations(const std::string& mode) {
  return mode == "flood" ? 30'000 : 3'000;
}
constexpr int Searches = 10;
constexpr auto Stall = 20s;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Run {
  std::string Mode;
  int Answered = 0;                 // searches answered while the output was stalled
  std::optional<double> SlowestMs;  // of those answered
  int Connections = 0;
  long PeakKiB = 0;
  bool DropLine = false;  // the output told of dropped lines
};

struct Figures {
  std::vector<Run> Runs;
};

long PeakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

// The read end of the daemon's standard output, read as the mode says.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~Reader() {
    thread_.join();
    ::close(fd_);
  }
  void Stall(bool slow) {
    std::lock_guard lock(mutex_);
    mode_ = slow ? Mode::Slow : Mode::None;
  }
  void Drain() {
    std::lock_guard lock(mutex_);
    mode_ = Mode::All;
  }
  bool Holds(std::string_view what) {
    std::lock_guard lock(mutex_);
    return text_.find(what) != std::string::npos;
  }

 private:
  enum class Mode { All, Slow, None };
  void Loop() {
    char buffer[65536];
    for (;;) {
      Mode mode;
      {
        std::lock_guard lock(mutex_);
        mode = mode_;
      }
      if (mode == Mode::None) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      const auto n = ::read(fd_, buffer, mode == Mode::Slow ? 256 : sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      {
        std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(n));
      }
      if (mode == Mode::Slow) std::this_thread::sleep_for(500ms);
    }
  }
  int fd_;
  std::mutex mutex_;
  Mode mode_ = Mode::All;
  std::string text_;
  std::thread thread_;
};

Run MeasureMode(const std::string& daemon, const fs::path& root, const std::string& mode,
                const std::string& label) {
  const fs::path home = root / ("home-" + label + "-" + mode);
  fs::create_directories(home / "config");
  const std::string name = "log-stall-bench-" + std::to_string(::getpid()) + "-" + label + "-" + mode;
  testing::TestHubOptions options;
  options.KeepTranscript = false;
  testing::TestHubServer server(options);
  server.SetInvocationHandler(testing::AnsweringThePing());
  std::mutex mutex;
  std::map<std::string, Clock::time_point> answeredAt;
  server.SetRecordObserver([&](const testing::TestHubRecord& record) {
    if (record.Type() != 3 || !record.InvocationId()) return;
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    answeredAt.emplace(*record.InvocationId(), now);
  });
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  testing::ChildProcess process(
      daemon, {"--server-url", server.BaseUrl(), "--name", name},
      {"HOME=" + home.string(), "MORVANTEL_CONFIG_DIR=" + (home / "config").string(), "PATH=/usr/bin:/bin"},
      root, "daemon-" + label + "-" + mode, fds[1]);
  ::close(fds[1]);
  Run run;
  run.Mode = mode;
  {
    Reader reader(fds[0]);
    if (!testing::PollUntil([&] { return reader.Holds("Connected and registered"); }, 60s)) {
      process.Signal(SIGKILL);  // so that the reader sees the end of its output
      throw std::runtime_error("the daemon did not connect: " + process.StandardError());
    }
    reader.Stall(mode == "slow");
    const auto stallEnds = Clock::now() + Stall;
    for (int i = 0; i < UnknownInvocations(mode); ++i)
      server.SendInvocation("NoSuchMethod" + std::to_string(i), "[]");
    std::vector<std::pair<std::string, Clock::time_point>> sent;
    for (int i = 0; i < Searches; ++i) {
      const std::string id = "find-" + std::to_string(i);
      sent.emplace_back(id, Clock::now());
      server.SendInvocation("FindRepoForRemote", R"([{"owner":"o","repo":"r","candidate_paths":[]}])", id);
      std::this_thread::sleep_for(1s);
    }
    std::this_thread::sleep_until(stallEnds);
    {
      std::lock_guard lock(mutex);
      for (const auto& [id, at] : sent) {
        const auto answer = answeredAt.find(id);
        if (answer == answeredAt.end()) continue;
        ++run.Answered;
        run.SlowestMs = std::max(run.SlowestMs.value_or(0), Ms(answer->second - at));
      }
    }
    run.PeakKiB = PeakResidentKiB(process.Pid());
    run.Connections = server.ConnectionCount();
    reader.Drain();
    process.Signal(SIGTERM);
    process.WaitForExit(120s);
    run.DropLine = reader.Holds("log lines were dropped");
  }
  std::error_code ignored;
  const auto locks = core::DaemonLockPaths::LockDirectory();
  fs::remove(core::DaemonLockPaths::LockPath(name, locks), ignored);
  fs::remove(core::DaemonLockPaths::PidPath(name, locks), ignored);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> modes = {"blocked", "slow", "flood"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--baseline") {
      ++i;
    } else if (arg == "blocked" || arg == "slow" || arg == "flood") {
      modes = {arg};
    }
  }
  const fs::path root = fs::temp_directory_path() / ("log-stall-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const auto measure = [&](const std::string& daemon) {
    Figures figures;
    const std::string label = daemon == morvantel::testing::DaemonExe() ? "this" : "baseline";
    for (const auto& mode : modes) figures.Runs.push_back(MeasureMode(daemon, root, mode, label));
    return figures;
  };
  const auto print = [](const char* label, const Figures& figures, const Figures* baseline) {
    for (std::size_t i = 0; i < figures.Runs.size(); ++i) {
      const Run& r = figures.Runs[i];
      std::printf("%s, output %s for %llds, %d unknown invocations: %d of %d searches answered", label,
                  r.Mode.c_str(), static_cast<long long>(Stall.count()), UnknownInvocations(r.Mode),
                  r.Answered, Searches);
      if (r.SlowestMs)
        std::printf(", slowest %.1f ms (goal 2000 ms: %.4f)", *r.SlowestMs, *r.SlowestMs / 2000);
      std::printf("; %d hub connection(s); peak memory %ld KiB%s", r.Connections, r.PeakKiB,
                  r.DropLine ? "; dropped lines counted" : "");
      if (baseline && i < baseline->Runs.size()) {
        const Run& b = baseline->Runs[i];
        std::printf("; against the baseline: answered %d vs %d", r.Answered, b.Answered);
        if (r.SlowestMs && b.SlowestMs && b.Answered == Searches) {
          std::printf(", slowest %.4f x", *r.SlowestMs / *b.SlowestMs);
        } else if (r.SlowestMs) {
          // What the baseline never answered took the whole stall at least.
          std::printf(", slowest under %.5f x", *r.SlowestMs / Ms(Stall));
        }
        if (b.PeakKiB > 0) std::printf(", peak memory %.3f x", static_cast<double>(r.PeakKiB) / b.PeakKiB);
      }
      std::printf("\n");
    }
  };
  const int code = RunAgainstBaseline<Figures>(argc, argv, "LogStallDaemonBench", measure, print);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return code;
}
