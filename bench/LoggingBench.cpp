/*
 * Measures, with Google Benchmark, what logging costs the daemon. It times calls below the
 * factory's level, both through a MORVANTEL_LOG_METHOD and through a plain Debug template, and
 * enabled calls rendered into a sink that only touches the message. It also times the console sink
 * formatting one ready-made entry. Each benchmark builds its own factory, adds the null sink and
 * creates a logger before its loop.
 */
#include "Morvantel.Platform/Logging/Logger.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "Morvantel.Platform/Logging/ConsoleLogSink.h"
#include "Morvantel.Platform/Logging/LogFormatting.h"
#include "Morvantel.Platform/Logging/LoggerFactory.h"

namespace {

using namespace morvantel::platform::logging;

MORVANTEL_LOG_METHOD(LogAgentExited, Information, "Agent {AgentId} exited with code {ExitCode}",
                     std::string_view, int);
MORVANTEL_LOG_METHOD(LogOutputChunk, Debug, "Agent {AgentId} wrote {Bytes} bytes in {Seconds:F1}s",
                     std::string_view, std::size_t, double);

// Passing the message's data to DoNotOptimize keeps the compiler from discarding rendering whose
// result nothing else reads.
class NullSink final : public ILogSink {
 public:
  void Write(const LogEntry& entry) override { benchmark::DoNotOptimize(entry.Message.data()); }
};

// The cost every debug line on a hot path pays in production (minimum level Information): one atomic load.
void BM_DisabledLogMethod(benchmark::State& state) {
  LoggerFactory factory;
  factory.AddSink(std::make_shared<NullSink>());
  const Logger logger = factory.CreateLogger("morvantel.Bench");
  const std::string agentId = "agent-0123456789abcdef";
  for (auto _ : state) {
    LogOutputChunk(logger, agentId, std::size_t{4096}, 0.25);
    // ClobberMemory after each call keeps a disabled call with no visible effect from being
    // removed or hoisted out of the loop.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledLogMethod);

void BM_DisabledPlainTemplate(benchmark::State& state) {
  LoggerFactory factory;
  factory.AddSink(std::make_shared<NullSink>());
  const Logger logger = factory.CreateLogger("morvantel.Bench");
  // A long argument, so that any copying or rendering done before the level check would show in
  // the timing.
  const std::string path(200, 'p');
  for (auto _ : state) {
    logger.Debug("Cleaning up {Path} after {Seconds:F1}s", path, 1.5);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledPlainTemplate);

// Rendering, the entry and the fan-out, without any output.
void BM_EnabledToNullSink(benchmark::State& state) {
  LoggerFactory factory;
  factory.AddSink(std::make_shared<NullSink>());
  const Logger logger = factory.CreateLogger("morvantel.Bench");
  // LogAgentExited is declared at Information, so it passes this factory's level and each
  // iteration renders and reaches the sink.
  for (auto _ : state) LogAgentExited(logger, "agent-0123456789abcdef", 0);
}
BENCHMARK(BM_EnabledToNullSink);

void BM_EnabledWithFormatsToNullSink(benchmark::State& state) {
  // A Debug minimum, so that the Debug-level LogOutputChunk is rendered, its {Seconds:F1} format
  // included.
  LoggerFactory factory(LogLevel::Debug);
  factory.AddSink(std::make_shared<NullSink>());
  const Logger logger = factory.CreateLogger("morvantel.Bench");
  for (auto _ : state) LogOutputChunk(logger, "agent-0123456789abcdef", std::size_t{4096}, 0.25);
}
BENCHMARK(BM_EnabledWithFormatsToNullSink);

// The console line: local time, tag, category, id, message.
void BM_ConsoleFormatEntry(benchmark::State& state) {
  LogEntry entry;
  entry.Timestamp = std::chrono::system_clock::now();
  entry.Category = "Morvantel.Cli.Daemon.Hub.ServerConnection";
  entry.EventId = 493241027;
  entry.Message = "morvantel daemon 'laptop' starting, connecting to https://example.test";
  // The entry is built once outside the loop, so only the formatting is timed; DoNotOptimize keeps
  // the returned line from being dropped.
  for (auto _ : state) benchmark::DoNotOptimize(ConsoleLogSink::FormatEntry(entry));
}
BENCHMARK(BM_ConsoleFormatEntry);

}  // namespace
