// A judge run end to end: the stand-in `claude` writes 50 MB to each of standard output and error before it
// reads a 20 MB prompt, then answers. Compared, in the same run, with the stand-in on its own (its input from
// a file, its output to /dev/null, or drained through pipes by `cat`). Goal: the judge run within 1.2x of the stand-in's own time, with no
// thread added per run (the "threads" counter is the process's thread count after the runs).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/io_context.hpp>

#include "Morvantel.Cli.Core/Eval/ClaudeCliRunner.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Morvantel.Platform/Process/ProcessRunner.h"
#include "Morvantel.Platform/Process/ProcessTreeKiller.h"
#include "Support/TempDir.h"
#include "Support/TestPaths.h"

namespace {

namespace fs = std::filesystem;
using namespace morvantel;

const std::string kStandIn = morvantel::testing::TestsSourceDir() + "/Fixtures/Judge/claude";
constexpr std::size_t kOutputBytes = 50 * 1000 * 1000;
constexpr std::size_t kPromptBytes = 20 * 1000 * 1000;

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

struct Setup {
  testing::TempDir temp;
  std::string prompt = std::string(kPromptBytes, 'p');
  Setup() {
    fs::create_directories(temp / "scenario");
    fs::create_directories(temp / "tmp");
    std::ofstream(temp / "scenario/big_output") << kOutputBytes;
    std::ofstream(temp / "scenario/stdout") << R"({"result":"done"})";
    std::ofstream(temp / "prompt", std::ios::binary) << prompt;
    ::setenv("FAKE_CLAUDE_SCENARIO_DIR", (temp / "scenario").c_str(), 1);
    ::unsetenv("FAKE_CLAUDE_RECORD_DIR");
  }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

void BM_StandInAlone(benchmark::State& state) {
  auto& setup = Shared();
  const std::string command =
      "'" + kStandIn + "' < '" + (setup.temp / "prompt").string() + "' > /dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("the stand-in failed");
  }
}

void BM_JudgeRun(benchmark::State& state) {
  auto& setup = Shared();
  boost::asio::io_context io;
  platform::WorkerPool workers{1};
  platform::process::ProcessTreeKiller killer{workers};
  platform::process::ProcessRunner processes{io.get_executor(), killer};
  const core::ClaudeCliRunner runner(processes,
                                     {.Program = kStandIn, .TemporaryDirectory = setup.temp / "tmp"});
  const int threadsBefore = ThreadCount();
  for (auto _ : state) {
    // The caller's own copy of the prompt is not the run's cost.
    state.PauseTiming();
    core::ClaudeCliRunOptions options{
        .Prompt = setup.prompt, .Timeout = std::chrono::minutes(5), .Model = "m"};
    state.ResumeTiming();
    const auto result = platform::BlockOn(io, runner.RunAsync(std::move(options), {}));
    if (!result) state.SkipWithError("no answer");
  }
  state.counters["threads_before"] = threadsBefore;
  state.counters["threads"] = ThreadCount();
}

// The same, its output drained by `cat` through pipes as the daemon drains it.
void BM_StandInPiped(benchmark::State& state) {
  auto& setup = Shared();
  const std::string command = "bash -c \"'" + kStandIn + "' < '" + (setup.temp / "prompt").string() +
                              "' 2> >(cat > /dev/null) | cat > /dev/null\"";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("the stand-in failed");
  }
}

BENCHMARK(BM_StandInAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_StandInPiped)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_JudgeRun)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
