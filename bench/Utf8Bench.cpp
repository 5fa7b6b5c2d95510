#include "Morvantel.Platform/Text/Utf8.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Terminal output is mostly ASCII with some multi-byte text; repair runs over every chunk.
void BM_RepairUtf8TerminalChunk(benchmark::State& state) {
  std::string chunk;
  while (chunk.size() < 4096) chunk += "\x1b[32mbuild ok\x1b[0m \xE2\x9C\x93 caf\xC3\xA9\r\n";
  chunk.resize(4096);
  for (auto _ : state) benchmark::DoNotOptimize(morvantel::platform::text::RepairUtf8(chunk));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_RepairUtf8TerminalChunk);

}  // namespace
