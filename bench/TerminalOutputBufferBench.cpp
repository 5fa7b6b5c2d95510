// An agent's replay buffer: the heap it takes per byte of output it holds once full, and the cost of the
// snapshot a replay takes. Filled by 16-byte reads (a spinner, keystroke echoes), by 4 KiB reads (a build
// log) and by 3,519-byte reads (what a pseudo terminal hands over per wakeup on average under a flood).
// Goals: at most 1.5 bytes of heap per byte held with 16-byte reads, at most 1.05 with larger reads; the
// `vs_goal` counter is the measured figure over its goal (at most 1 meets it).
//
// Reads come from a PtyChunkArena, as the pseudo terminal's reader makes them. The `own_allocation` rows put
// each chunk in an allocation of its own instead, to show what the arena saves.
//
// Heap in use is glibc's own count (mallinfo2), so allocator headers and rounding are included. Build without
// sanitizers to measure: cmake -DCMAKE_BUILD_TYPE=Release ... --target TerminalOutputBufferBench

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include <malloc.h>

#include "Morvantel.Cli.Daemon/Agents/TerminalOutputBuffer.h"
#include "Morvantel.Cli.Daemon/Pty/PtyChunkArena.h"

namespace {

using morvantel::daemon::PtyChunk;
using morvantel::daemon::PtyChunkArena;
using morvantel::daemon::TerminalOutputBuffer;

constexpr std::size_t kLimit = TerminalOutputBuffer::OutputBufferLimit;

enum Source : int { kArena = 0, kOwnAllocation = 1 };

std::size_t HeapInUse() {
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::string TerminalBytes(std::size_t size) {
  std::string chunk;
  while (chunk.size() < size) chunk += "\x1b[32m  Compiling\x1b[0m morvantel-daemon v0.1.0 \xE2\x9C\x93\r\n";
  chunk.resize(size);
  return chunk;
}

// One read of `bytes`, as the reader would hand it over; near an arena block's end it comes back short and
// the rest is the next read.
void ReadInto(TerminalOutputBuffer& buffer, PtyChunkArena& arena, Source source, const std::string& bytes) {
  if (source == kOwnAllocation) return buffer.Append(PtyChunk::CopyOf(bytes));
  for (std::size_t done = 0; done < bytes.size();) {
    const auto room = arena.Reserve(bytes.size() - done);
    std::memcpy(room.data(), bytes.data() + done, room.size());
    done += room.size();
    buffer.Append(arena.Commit(room.size()));
  }
}

// Half as much again as the limit, so the buffer is full and dropping, as it stays in a long run.
std::size_t ReadsToFill(std::size_t chunkSize) {
  return kLimit * 3 / 2 / chunkSize;
}

double GoalFor(std::size_t chunkSize) {
  return chunkSize <= 16 ? 1.5 : 1.05;
}

void BM_BufferFill(benchmark::State& state) {
  const auto chunkSize = static_cast<std::size_t>(state.range(0));
  const auto source = static_cast<Source>(state.range(1));
  const std::string bytes = TerminalBytes(chunkSize);
  const std::size_t reads = ReadsToFill(chunkSize);
  double perByte = 0;
  std::size_t held = 0;
  for (auto _ : state) {
    const std::size_t before = HeapInUse();
    {
      // The arena is part of what an agent costs: its reader keeps one.
      auto arena = std::make_unique<PtyChunkArena>();
      TerminalOutputBuffer buffer;
      for (std::size_t i = 0; i < reads; ++i) ReadInto(buffer, *arena, source, bytes);
      state.PauseTiming();
      held = buffer.Total();
      perByte = static_cast<double>(HeapInUse() - before) / static_cast<double>(held);
      state.ResumeTiming();
    }
  }
  if (perByte <= 0) {
    state.SkipWithError("the heap count is not available (a sanitizer build?)");
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reads * chunkSize));
  state.counters["held_MiB"] = static_cast<double>(held) / (1024.0 * 1024.0);
  state.counters["mem_per_byte"] = perByte;
  state.counters["vs_goal"] = perByte / GoalFor(chunkSize);
  state.SetLabel(source == kArena ? "arena" : "own_allocation");
}
BENCHMARK(BM_BufferFill)
    ->ArgNames({"chunk", "source"})
    ->Args({16, kArena})
    ->Args({4096, kArena})
    ->Args({3519, kArena})
    ->Args({16, kOwnAllocation})
    ->Args({4096, kOwnAllocation})
    ->Unit(benchmark::kMillisecond);

// The replay's snapshot of a full buffer: references only, under the lock.
void BM_BufferSnapshot(benchmark::State& state) {
  const auto chunkSize = static_cast<std::size_t>(state.range(0));
  const std::string bytes = TerminalBytes(chunkSize);
  PtyChunkArena arena;
  TerminalOutputBuffer buffer;
  for (std::size_t i = 0; i < ReadsToFill(chunkSize); ++i) ReadInto(buffer, arena, kArena, bytes);
  std::size_t chunks = 0;
  for (auto _ : state) {
    auto snapshot = buffer.GetAll();
    chunks = snapshot.size();
    benchmark::DoNotOptimize(snapshot.data());
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.Total()));
}
BENCHMARK(BM_BufferSnapshot)->ArgName("chunk")->Arg(16)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace
