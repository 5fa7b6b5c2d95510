// The cost of turning one chunk of terminal output into its "SendTerminalOutput" hub record: the general
// path (Base64 text, the record, the arguments text through the contract engine, then the envelope) against
// the direct one (Base64 written into the record in place), with the heap allocations each makes per chunk.
//
// Build without sanitizers to measure: cmake -DCMAKE_BUILD_TYPE=Release ... --target TerminalOutputRecordBench

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "Morvantel.Cli.Daemon/Hub/ServerConnection.h"
#include "Morvantel.Platform/Hub/HubConnection.h"
#include "Morvantel.Platform/Hub/HubProtocol.h"
#include "Morvantel.Platform/Text/Base64.h"

namespace {

std::atomic<std::size_t> allocations{0};

std::string Bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  return bytes;
}

void General(benchmark::State& state) {
  const std::string chunk = Bytes(static_cast<std::size_t>(state.range(0)));
  const std::size_t before = allocations.load();
  for (auto _ : state) {
    morvantel::core::TerminalOutput record({.AgentId = std::string("3f2a9c1e-agent"),
                                            .Base64Data = morvantel::platform::text::EncodeBase64(chunk)});
    std::string out;
    morvantel::platform::hub::AppendInvocationRecord(
        out, std::nullopt, "SendTerminalOutput", morvantel::platform::hub::HubArguments::Of(record).Json());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocs/chunk"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void Direct(benchmark::State& state) {
  const std::string chunk = Bytes(static_cast<std::size_t>(state.range(0)));
  const std::span<const std::byte> bytes{reinterpret_cast<const std::byte*>(chunk.data()), chunk.size()};
  const std::size_t before = allocations.load();
  for (auto _ : state) {
    std::string out = morvantel::daemon::ServerConnection::TerminalOutputRecord("3f2a9c1e-agent", bytes);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocs/chunk"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(General)->Arg(64)->Arg(4096);
BENCHMARK(Direct)->Arg(64)->Arg(4096);

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
