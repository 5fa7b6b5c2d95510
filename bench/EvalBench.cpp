// Session evaluation: the cost of what scales with the trace and with the number of questions in flight.
//   BM_BuildQuestionPrompt/<MB>  one plain question's prompt from the real template and a trace of 1, 10 or
//                                50 MB of JSON; goal: time linear in the trace, peak heap of the call at most
//                                3x the trace (`peak_per_trace` at most 3).
//   BM_CopyTrace/<MB>            one copy of the same trace: the floor the prompt rows are measured against.
//   BM_ReadEvalContext           the typed read of a 20 MB eval-context body with 50 000 entries (date-times
//                                checked), as prepare does it.
//   BM_ConcurrentQuestions       1 000 questions, 50 at a time, through the engine and the real judge runner
//                                against a stand-in judge that answers at once; goal: the process's threads,
//                                descriptors and scratch folders the same before and after, and no zombie.
//
// Peak heap is counted by the replaced operator new of this program (requested bytes). Build without
// sanitizers to measure time: cmake -DCMAKE_BUILD_TYPE=Release ... --target EvalBench

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "EvalTraceBody.h"
#include "Morvantel.Cli.Core/Auth/TokenStore.h"
#include "Morvantel.Cli.Core/Eval/EvalService.h"
#include "Morvantel.Cli.Core/Json/MorvantelJsonContext.h"
#include "Morvantel.Cli.Core/Resources/EmbeddedResources.h"
#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Morvantel.Platform/Process/ProcessRunner.h"
#include "Morvantel.Platform/Process/ProcessTreeKiller.h"

// ---- heap counting -----------------------------------------------------------------------------------------

namespace {
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void* Counted(std::size_t size) {
  // A header keeps the size for the matching delete.
  auto* block = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
  if (!block) throw std::bad_alloc();
  *block = size;
  const auto live = g_live.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  auto peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}

void Uncounted(void* p) noexcept {
  if (!p) return;
  auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - sizeof(std::max_align_t));
  g_live.fetch_sub(static_cast<std::int64_t>(*block));
  std::free(block);
}

void ResetPeak() {
  g_peak.store(g_live.load());
}
std::int64_t PeakOverNow(std::int64_t before) {
  return g_peak.load() - before;
}
}  // namespace

void* operator new(std::size_t size) {
  return Counted(size);
}
void* operator new[](std::size_t size) {
  return Counted(size);
}
void operator delete(void* p) noexcept {
  Uncounted(p);
}
void operator delete[](void* p) noexcept {
  Uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Uncounted(p);
}

namespace {

namespace fs = std::filesystem;
using namespace morvantel;
using core::EvalQuestionDto;
using core::EvalService;

void BM_BuildQuestionPrompt(benchmark::State& state) {
  const auto trace = bench::TraceBody(static_cast<std::size_t>(state.range(0)) * 1024 * 1024);
  const auto promptTemplate = core::EmbeddedResources::Load(EvalService::QuestionTemplateName);
  const EvalQuestionDto question({.Category = std::string("tool_use"),
                                  .Id = std::string("q1"),
                                  .Text = std::string("t"),
                                  .Prompt = std::string("Did the agent use tools well?")});
  std::int64_t peak = 0;
  for (auto _ : state) {
    const auto before = g_live.load();
    ResetPeak();
    auto prompt =
        EvalService::BuildQuestionPrompt(promptTemplate, std::string("s"), "run", question, trace, "");
    peak = std::max(peak, PeakOverNow(before));
    benchmark::DoNotOptimize(prompt.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * trace.size()));
  state.counters["trace_MB"] = static_cast<double>(trace.size()) / 1e6;
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["peak_per_trace"] = static_cast<double>(peak) / static_cast<double>(trace.size());
}
BENCHMARK(BM_BuildQuestionPrompt)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

// The floor under any prompt building: one copy of the trace into a new string. Above glibc's largest mmap
// threshold (32 MB) each copy lands on fresh pages, so both rows pay the page faults alike.
void BM_CopyTrace(benchmark::State& state) {
  const auto trace = bench::TraceBody(static_cast<std::size_t>(state.range(0)) * 1024 * 1024);
  for (auto _ : state) {
    std::string copy(trace);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * trace.size()));
}
BENCHMARK(BM_CopyTrace)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_ReadEvalContext(benchmark::State& state) {
  std::size_t entries = 0;
  std::string body;
  for (std::size_t size = 20'000'000; entries < 50'000 || body.size() < 20'000'000; size += 1'000'000)
    body = bench::TraceBody(size, &entries);
  std::int64_t peak = 0;
  for (auto _ : state) {
    const auto before = g_live.load();
    ResetPeak();
    auto result = core::MorvantelJsonContext::Default().EvalContextResult().Deserialize(body);
    peak = std::max(peak, PeakOverNow(before));
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["peak_per_body"] = static_cast<double>(peak) / static_cast<double>(body.size());
}
BENCHMARK(BM_ReadEvalContext)->Unit(benchmark::kMillisecond);

int CountEntries(const fs::path& dir) {
  int n = 0;
  std::error_code ignored;
  for (auto it = fs::directory_iterator(dir, ignored); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

int Threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

bool HasZombieChild() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// A judge that reads its prompt and answers at once.
fs::path WriteFastJudge(const fs::path& dir) {
  const auto path = dir / "claude";
  std::ofstream(path)
      << "#!/bin/sh\ncat >/dev/null\n"
         R"(echo '{"num_turns":1,"structured_output":{"category":"c","question_id":"q","score":4,)"
         R"("verdict":"pass","finding":"f","evidence":null,"recommendation":null,"retain_fact":null}}')"
         "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

struct NullObserver final : core::IEvalObserver {
  void OnInfo(const std::string&) override {}
  void OnStarted(const std::string&, const core::Text&, std::int32_t) override {}
  void OnContextFetched(std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int64_t) override {}
  void OnQuestionStarted(std::int32_t, std::int32_t, const core::Text&, const core::Text&) override {}
  void OnQuestionCompleted(std::int32_t, std::int32_t, const core::EvalQuestionVerdict&, std::int64_t,
                           std::int64_t) override {}
  void OnQuestionFailed(std::int32_t, std::int32_t, const core::Text&, const core::Text&,
                        const std::string&) override {}
  void OnFactRetained(const core::Text&, const std::string&) override {}
  void OnRetrospectiveStarted() override {}
  void OnRetrospectiveCompleted(const core::EvalRetrospective&) override {}
  void OnRetrospectiveFailed(const std::string&) override {}
  void OnFinished(const core::SessionEvalCompletedPayload&) override {}
  void OnFailed(const std::string&) override {}
};

void BM_ConcurrentQuestions(benchmark::State& state) {
  constexpr int Total = 1000;
  constexpr int InFlight = 50;
  const fs::path root = fs::temp_directory_path() / ("eval-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "tmp");
  boost::asio::io_context io;
  platform::WorkerPool workers(1);
  platform::process::ProcessTreeKiller killer(workers);
  platform::process::ProcessRunner processes(io.get_executor(), killer);
  const core::ClaudeCliRunner judge(
      processes, {.Program = WriteFastJudge(root).string(), .TemporaryDirectory = root / "tmp"});
  platform::http::HttpTransport transport;
  core::TokenStore tokens(io.get_executor(), transport);
  core::HttpClientExtensions http(transport, tokens);
  const core::EvalServiceDependencies services{http, judge};
  platform::http::HttpClient client(transport);
  core::EvalContext context;
  context.EvalRunId = "run";
  context.EncodedSessionId = "s";
  context.SessionId = std::string("s");
  context.TraceJson = std::make_shared<const std::string>(bench::TraceBody(64 * 1024));
  context.PromptTemplate = core::EmbeddedResources::Load(EvalService::QuestionTemplateName);
  const EvalQuestionDto question({.Category = std::string("c"),
                                  .Id = std::string("q"),
                                  .Text = std::string("t"),
                                  .Prompt = std::string("p")});
  NullObserver observer;

  int threadsBefore = 0, fdsBefore = 0, threadsAfter = 0, fdsAfter = 0, verdicts = 0;
  for (auto _ : state) {
    threadsBefore = Threads();
    fdsBefore = CountEntries("/proc/self/fd");
    int started = 0, finished = 0;
    std::function<void()> startOne = [&] {
      ++started;
      boost::asio::co_spawn(io,
                            EvalService::RunQuestionAsync(services, context, client, "http://127.0.0.1:1",
                                                          question, std::string("m"), 0, 1, observer, {}),
                            [&](std::exception_ptr error, core::EvalQuestionOutcome outcome) {
                              ++finished;
                              if (!error && outcome.Verdict) ++verdicts;
                              if (started < Total) startOne();
                            });
    };
    for (int i = 0; i < InFlight; ++i) startOne();
    io.run();
    io.restart();
    threadsAfter = Threads();
    fdsAfter = CountEntries("/proc/self/fd");
    benchmark::DoNotOptimize(finished);
  }
  state.counters["verdicts"] = verdicts;
  state.counters["threads_before"] = threadsBefore;
  state.counters["threads_after"] = threadsAfter;
  state.counters["fds_before"] = fdsBefore;
  state.counters["fds_after"] = fdsAfter;
  state.counters["scratch_left"] = CountEntries(root / "tmp");
  state.counters["zombie"] = HasZombieChild() ? 1 : 0;
  std::error_code ignored;
  fs::remove_all(root, ignored);
}
BENCHMARK(BM_ConcurrentQuestions)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
