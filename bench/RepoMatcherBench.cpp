// One repository search over 50 and 200 real clones given as candidates: cold (every root's origin read
// with its own git process) and warm (every origin from the cache; the cost of walking and resolving the
// candidates alone). The clones are made once per size.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "Morvantel.Cli.Daemon/Repos/RepoMatcher.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Morvantel.Platform/Process/ProcessTreeKiller.h"
#include "Support/TempDir.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace morvantel;

bool Git(const fs::path& folder, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", folder.string()});
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "git", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Clones {
  explicit Clones(int count) {
    for (int i = 0; i < count; ++i) {
      const fs::path folder = temp.Path() / ("clone" + std::to_string(i));
      fs::create_directories(folder / "src" / "deep");
      Git(folder, {"init", "-q"});
      Git(folder, {"remote", "add", "origin", "git@github.com:acme/repo" + std::to_string(i) + ".git"});
      // Half are named by a subfolder, as an editor's open folder would be.
      candidates.push_back((i % 2 == 0 ? folder : folder / "src" / "deep").string());
    }
  }
  morvantel::testing::TempDir temp;
  std::vector<std::string> candidates;
};

const Clones& ClonesOf(int count) {
  static std::map<int, std::unique_ptr<Clones>> made;
  auto& clones = made[count];
  if (!clones) clones = std::make_unique<Clones>(count);
  return *clones;
}

struct SearchWorld {
  SearchWorld()
      : store(io.get_executor(), workers, (state.Path() / "repos.json").string()),
        runner(io.get_executor(), killer),
        matcher(config, store, workers, runner, {}, clock) {}

  std::vector<std::string> Search(const std::vector<std::string>& candidates) {
    return platform::BlockOn(io, matcher.FindAsync("acme", "repo1", candidates, {}));
  }

  morvantel::testing::TempDir state;
  asio::io_context io;
  platform::WorkerPool workers{2};
  platform::process::ProcessTreeKiller killer{workers};
  core::RepoPathStore store;
  platform::process::ProcessRunner runner;
  platform::ManualClock clock;
  daemon::DaemonConfig config;
  daemon::RepoMatcher matcher;
};

void BM_FindCold(benchmark::State& state) {
  const Clones& clones = ClonesOf(static_cast<int>(state.range(0)));
  SearchWorld world;
  for (auto _ : state) {
    // Past the cache's lifetime, so every root is read again.
    world.clock.Advance(daemon::RepoMatcher::OriginCacheTtl);
    benchmark::DoNotOptimize(world.Search(clones.candidates));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FindCold)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_FindWarm(benchmark::State& state) {
  const Clones& clones = ClonesOf(static_cast<int>(state.range(0)));
  SearchWorld world;
  world.Search(clones.candidates);
  for (auto _ : state) benchmark::DoNotOptimize(world.Search(clones.candidates));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FindWarm)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
