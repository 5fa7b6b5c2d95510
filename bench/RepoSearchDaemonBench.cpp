// The repository search end to end: the real daemon program against the test hub server on loopback is
// asked FindRepoForRemote with COUNT candidate folders that all exist (100,000 unless told; a real clone of
// the asked repository comes first, so the answer names it). Meanwhile the hub pings the daemon every 10 ms
// with an invocation of a method it has no handler for, which its loop answers at once, so the ping's round
// trip shows how long the loop was kept from everything else (a ping sent after the request travels behind
// it on the one connection, so its trip also holds the time to receive and read the request). Reported per
// round: the time from handing the request to the hub to its answer against the goal of 1 s, and the
// slowest ping against the goal of 50 ms, and apart the slowest of those sent once the request was read, while
// the search ran. The first round is the daemon's first touch of that much memory.
// With --baseline DAEMON the same rounds run against another build of the daemon (an earlier commit, say)
// in the same run, and each figure is also shown as a ratio to that build's.
//
//   RepoSearchDaemonBench [COUNT] [--rounds N] [--baseline DAEMON]
//
// Build it in Release: cmake -DCMAKE_BUILD_TYPE=Release ... --target RepoSearchDaemonBench morvantel-daemon

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

using namespace morvantel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The folders, made once for every daemon measured.
struct Candidates {
  Candidates(const fs::path& root, std::size_t count) {
    const fs::path clone = root / "clone";
    fs::create_directories(clone);
    const std::string git = "git -C '" + clone.string() + "' ";
    if (std::system(
            (git + "init -q && " + git + "remote add origin git@github.com:acme/widget.git").c_str()) != 0)
      throw std::runtime_error("git failed");
    Clone = fs::canonical(clone).string();
    Json = R"([{"owner":"acme","repo":"widget","candidate_paths":[")" + Clone + "\"";
    for (std::size_t i = 0; i < count; ++i) {
      const fs::path folder = root / "candidates" / std::to_string(i / 1000) / std::to_string(i);
      fs::create_directories(folder);
      Json += ",\"" + folder.string() + "\"";
    }
    Json += "]}]";
  }
  std::string Clone;
  std::string Json;  // the request's arguments
};

struct Round {
  double SearchMs = 0;
  double PingMaxMs = 0;
  double PingP99Ms = 0;
  std::size_t Pings = 0;
  // The slowest of the pings sent once the request was read (after the first answer to a ping behind it),
  // while the search itself ran: how long the search keeps the loop.
  std::optional<double> SearchPingMaxMs;
  bool Found = false;
};

struct Answers {
  std::mutex Mutex;
  std::condition_variable Changed;
  std::map<std::string, Clock::time_point> At;  // completion arrival by invocation id
  std::map<std::string, std::string> Text;
};

Round MeasureOnce(testing::TestHubServer& server, Answers& answers, const Candidates& candidates, int round) {
  const std::string findId = "find-" + std::to_string(round);
  // Written out before the clock starts: putting 5 MB of text together is the bench's work, not the daemon's.
  std::string request =
      testing::TestHubServer::InvocationRecord("FindRepoForRemote", candidates.Json, findId);
  std::vector<std::pair<std::string, Clock::time_point>> pings;
  std::atomic<bool> searching = true;
  std::thread pinger([&] {
    for (int i = 0; searching; ++i) {
      const std::string id = "ping-" + std::to_string(round) + "-" + std::to_string(i);
      pings.emplace_back(id, Clock::now());
      server.SendInvocation("Ping", "[]", id);
      std::this_thread::sleep_for(10ms);
    }
  });
  std::this_thread::sleep_for(50ms);
  const auto sent = Clock::now();
  server.SendRaw(std::move(request));
  Round result;
  {
    std::unique_lock lock(answers.Mutex);
    if (!answers.Changed.wait_for(lock, 600s, [&] { return answers.At.contains(findId); })) {
      lock.unlock();
      searching = false;
      pinger.join();
      throw std::runtime_error("no answer to the search within 600 s");
    }
    result.SearchMs = Ms(answers.At[findId] - sent);
    result.Found = answers.Text[findId].find(candidates.Clone) != std::string::npos;
  }
  std::this_thread::sleep_for(50ms);
  searching = false;
  pinger.join();
  std::unique_lock lock(answers.Mutex);
  answers.Changed.wait_for(lock, 5s, [&] { return answers.At.contains(pings.back().first); });
  const auto end = Clock::now();
  std::vector<double> trips;
  const Clock::time_point found = answers.At[findId];
  std::optional<Clock::time_point> read;
  for (const auto& [id, at] : pings) {
    const auto answered = answers.At.find(id);
    const Clock::time_point back = answered == answers.At.end() ? end : answered->second;
    trips.push_back(Ms(back - at));
    if (read && at > *read && back <= found)
      result.SearchPingMaxMs = std::max(result.SearchPingMaxMs.value_or(0), trips.back());
    if (!read && at > sent) read = back;
  }
  std::sort(trips.begin(), trips.end());
  result.Pings = trips.size();
  result.PingMaxMs = trips.back();
  result.PingP99Ms = trips[std::min(trips.size() - 1, trips.size() * 99 / 100)];
  return result;
}

std::vector<Round> Measure(const std::string& daemon, const fs::path& root, const Candidates& candidates,
                           int rounds, const std::string& label) {
  const fs::path home = root / ("home-" + label);
  for (const char* dir : {"", "config"}) fs::create_directories(home / dir);
  const std::string name = "repo-search-bench-" + std::to_string(::getpid()) + "-" + label;
  testing::TestHubOptions options;
  options.KeepTranscript = false;
  testing::TestHubServer server(options);
  Answers answers;
  server.SetInvocationHandler(testing::AnsweringThePing());
  server.SetRecordObserver([&answers](const testing::TestHubRecord& record) {
    if (record.Type() != 3 || !record.InvocationId()) return;
    const auto now = Clock::now();
    std::lock_guard lock(answers.Mutex);
    answers.At[*record.InvocationId()] = now;
    answers.Text[*record.InvocationId()] = record.Text;
    answers.Changed.notify_all();
  });
  testing::ChildProcess process(
      daemon, {"--server-url", server.BaseUrl(), "--name", name},
      {"HOME=" + home.string(), "MORVANTEL_CONFIG_DIR=" + (home / "config").string(), "PATH=/usr/bin:/bin"},
      root, "daemon-" + label);
  if (!testing::PollUntil(
          [&] { return process.StandardOutput().find("Connected and registered") != std::string::npos; }))
    throw std::runtime_error("the daemon did not connect: " + process.StandardError());
  std::vector<Round> results;
  for (int round = 0; round < rounds; ++round)
    results.push_back(MeasureOnce(server, answers, candidates, round));
  process.Signal(SIGTERM);
  process.WaitForExit(60s);
  std::error_code ignored;
  const auto locks = core::DaemonLockPaths::LockDirectory();
  fs::remove(core::DaemonLockPaths::LockPath(name, locks), ignored);
  fs::remove(core::DaemonLockPaths::PidPath(name, locks), ignored);
  return results;
}

void Print(const std::string& label, std::size_t count, const std::vector<Round>& rounds,
           const std::vector<Round>* baseline) {
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    const Round& r = rounds[i];
    std::printf(
        "%s round %zu: %zu candidates answered in %.1f ms (goal 1000 ms: %.3f)%s; %zu pings meanwhile, p99 "
        "%.1f ms, slowest %.1f ms (goal 50 ms: %.3f)",
        label.c_str(), i + 1, count, r.SearchMs, r.SearchMs / 1000.0, r.Found ? "" : " WITHOUT THE CLONE",
        r.Pings, r.PingP99Ms, r.PingMaxMs, r.PingMaxMs / 50.0);
    if (r.SearchPingMaxMs) std::printf("; slowest while the search ran %.1f ms", *r.SearchPingMaxMs);
    if (baseline && i < baseline->size())
      std::printf("; against the baseline: search %.4f x, slowest ping %.4f x",
                  r.SearchMs / (*baseline)[i].SearchMs, r.PingMaxMs / (*baseline)[i].PingMaxMs);
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 100'000;
  int rounds = 3;
  std::optional<std::string> baseline;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--baseline" && i + 1 < argc) {
      baseline = argv[++i];
    } else {
      count = static_cast<std::size_t>(std::stoull(arg));
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path root = fs::temp_directory_path() / ("repo-search-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  int code = 0;
  try {
    const Candidates candidates(root, count);
    std::optional<std::vector<Round>> before;
    if (baseline) {
      before = Measure(*baseline, root, candidates, rounds, "baseline");
      Print("baseline", count, *before, nullptr);
    }
    const auto after = Measure(morvantel::testing::DaemonExe(), root, candidates, rounds, "this");
    Print("this build", count, after, before ? &*before : nullptr);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "RepoSearchDaemonBench: %s\n", error.what());
    code = 1;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return code;
}
