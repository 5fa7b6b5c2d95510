// JSON costs on the hot paths: writing `TerminalOutput` for every chunk of pty output (Base64 inside a
// JSON object) and reading a `LaunchAgentCommand` from a hub frame. Reports bytes per second of raw
// terminal bytes and heap allocations per operation (counted by replacing global operator new here).
//
// Goal: serialising terminal output costs under 5% of the time the pseudo terminal needs to
// deliver those bytes. The pty figure measured here (shared/notes/perf-anchors.md §4.1) is about 62 MB/s in
// raw mode with 4 KiB reads, so serialising must run at 1.24 GB/s of raw bytes or faster.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "Morvantel.Cli.Core/Json/MorvantelJsonContext.h"
#include "Morvantel.Platform/Text/Base64.h"

// GCC 12 reports the replaced global operators below as mismatched (free of what "operator new" returned),
// a known false positive for replacement functions.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::uint64_t> gAllocations{0};
}  // namespace

void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using morvantel::core::LaunchAgentCommand;
using morvantel::core::MorvantelJsonContext;
using morvantel::core::TerminalOutput;

std::string TerminalBytes(std::size_t size) {
  std::string chunk;
  while (chunk.size() < size) chunk += "\x1b[32m  Compiling\x1b[0m morvantel-daemon v0.1.0 \xE2\x9C\x93\r\n";
  chunk.resize(size);
  return chunk;
}

void ReportAllocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations()));
}

// What the hub link does per chunk: Base64 of the bytes, the record, its compact JSON text.
void BM_WriteTerminalOutput(benchmark::State& state) {
  const std::string bytes = TerminalBytes(static_cast<std::size_t>(state.range(0)));
  const auto& ctx = MorvantelJsonContext::Default();
  const std::string agentId = "agent-0123456789abcd";
  const std::uint64_t before = gAllocations.load();
  for (auto _ : state) {
    const TerminalOutput record({.AgentId = agentId, .Base64Data = morvantel::platform::text::EncodeBase64(bytes)});
    std::string text = ctx.TerminalOutput().Serialize(record);
    benchmark::DoNotOptimize(text.data());
  }
  ReportAllocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WriteTerminalOutput)->Arg(1024)->Arg(16 * 1024)->Arg(64 * 1024);

// The JSON writing alone, the Base64 text given.
void BM_WriteTerminalOutputJsonOnly(benchmark::State& state) {
  const std::string bytes = TerminalBytes(static_cast<std::size_t>(state.range(0)));
  const auto& ctx = MorvantelJsonContext::Default();
  const TerminalOutput record(
      {.AgentId = "agent-0123456789abcd", .Base64Data = morvantel::platform::text::EncodeBase64(bytes)});
  const std::uint64_t before = gAllocations.load();
  for (auto _ : state) {
    std::string text = ctx.TerminalOutput().Serialize(record);
    benchmark::DoNotOptimize(text.data());
  }
  ReportAllocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WriteTerminalOutputJsonOnly)->Arg(1024)->Arg(16 * 1024)->Arg(64 * 1024);

const char* kLaunch =
    R"({"agent_id":"agent-0123456789abcd","prompt":"Fix the failing test in src/parser.cpp and explain the cause.",)"
    R"("model":"claude-opus-4","effort":"high","repo_path":"/home/dev/src/project","tools":["Read","Edit","Bash"],)"
    R"("attachment_ids":["att-1","att-2"],"vendor":"claude","kind":"Review",)"
    R"("review":{"owner":"octo","repo":"project","pr_number":1234},"base_ref":"refs/heads/main","extra":{"x":[1,2,3]}})";

void BM_ReadLaunchAgentCommand(benchmark::State& state) {
  const bool ignoreCase = state.range(0) != 0;
  const MorvantelJsonContext ctx(morvantel::platform::json::JsonSerializerOptions{
      .Names = ignoreCase ? morvantel::platform::json::NameMatching::IgnoreCase
                          : morvantel::platform::json::NameMatching::Exact});
  const std::string text = kLaunch;
  const std::uint64_t before = gAllocations.load();
  for (auto _ : state) {
    LaunchAgentCommand command = ctx.LaunchAgentCommand().Deserialize(text);
    benchmark::DoNotOptimize(&command);
  }
  ReportAllocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(ignoreCase ? "hub options (ignore case)" : "exact names");
}
BENCHMARK(BM_ReadLaunchAgentCommand)->Arg(0)->Arg(1);

void BM_DateTimeFormatAndParse(benchmark::State& state) {
  const auto t = *morvantel::platform::json::DateTimeOffset::TryParseIso8601("2024-05-01T10:20:30.1234567+00:00");
  for (auto _ : state) {
    const std::string s = t.ToIso8601();
    auto back = morvantel::platform::json::DateTimeOffset::TryParseIso8601(s);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_DateTimeFormatAndParse);

}  // namespace
