// What the runner adds to a child's start and end: /bin/true run to its exit through RunAsync (pipes, the
// pidfd wait, the reap) against posix_spawn + waitpid alone, the two taken in turn in each iteration so
// that both see the same machine. Reported per run: posix_us, runner_us and their ratio. The second
// benchmark raises this process's descriptor limit as the daemon does at its start, so that every start
// goes through morvantel-child-start (copied beside this program) to put the limit back; run it with a soft
// limit below the hard one (`ulimit -Sn 1024`).
//
// Build without sanitizers to measure: cmake -DCMAKE_BUILD_TYPE=Release ... --target ProcessRunnerBench

#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Morvantel.Platform/Process/ProcessRunner.h"
#include "Morvantel.Platform/Process/ProcessTreeKiller.h"
#include "Morvantel.Platform/Process/ProcessWide.h"

namespace {

namespace asio = boost::asio;
using morvantel::platform::BlockOn;
using morvantel::platform::WorkerPool;
using morvantel::platform::process::ProcessRunner;
using morvantel::platform::process::ProcessRunRequest;
using morvantel::platform::process::ProcessTreeKiller;
using Clock = std::chrono::steady_clock;

double SpawnAndWait() {
  const auto start = Clock::now();
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0)
    throw std::runtime_error("posix_spawn failed");
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void RunAgainstPosixSpawn(benchmark::State& state) {
  asio::io_context io;
  WorkerPool workers(1);
  ProcessTreeKiller killer(workers);
  ProcessRunner runner(io.get_executor(), killer);
  ProcessRunRequest request;
  request.Command = "/bin/true";
  double posixMicros = 0;
  double runnerMicros = 0;
  for (auto _ : state) {
    posixMicros += SpawnAndWait();
    const auto start = Clock::now();
    const auto result = BlockOn(io, runner.RunAsync(request));
    const std::chrono::duration<double, std::micro> elapsed = Clock::now() - start;
    if (result.ExitCode != 0) {
      state.SkipWithError("/bin/true failed");
      return;
    }
    runnerMicros += elapsed.count();
    state.SetIterationTime(elapsed.count() / 1e6);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["posix_us"] = posixMicros / runs;
  state.counters["runner_us"] = runnerMicros / runs;
  state.counters["ratio"] = runnerMicros / posixMicros;
}

void BM_RunnerAgainstPosixSpawn(benchmark::State& state) {
  if (morvantel::platform::process::LimitForChildren()) {
    state.SkipWithError("the limit is raised already");
    return;
  }
  RunAgainstPosixSpawn(state);
}
BENCHMARK(BM_RunnerAgainstPosixSpawn)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);

// Registered after the first: the raised limit stays for the rest of the process.
void BM_RunnerUnderTheStartingLimit(benchmark::State& state) {
  morvantel::platform::process::RaiseOpenFileLimit();
  if (!morvantel::platform::process::LimitForChildren()) {
    state.SkipWithError("the soft limit of open files is the hard limit already");
    return;
  }
  if (!morvantel::platform::process::ChildStartProgram()) {
    state.SkipWithError("morvantel-child-start is not beside this program");
    return;
  }
  RunAgainstPosixSpawn(state);
}
BENCHMARK(BM_RunnerUnderTheStartingLimit)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);

}  // namespace
