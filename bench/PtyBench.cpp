// The pseudo terminal's two costs that an agent's user feels: output throughput (a program writing 256 MiB
// through the terminal, read by ReadOutputAsync, against the same bytes through script(1) in the same run)
// and the keystroke round trip (one byte written to a raw echoing program and read back).
//
// Build without sanitizers to measure: cmake -DCMAKE_BUILD_TYPE=Release ... --target PtyBench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "Morvantel.Cli.Daemon/Pty/PtyProcessFactory.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Async/WorkerPool.h"

namespace {

namespace asio = boost::asio;
using morvantel::daemon::CreatePtyProcessFactory;
using morvantel::daemon::IPtyProcess;
using morvantel::platform::BlockOn;

// 256 MiB in all, which the constructor writes as 256 blocks of 1 MiB.
constexpr std::size_t kOutputBytes = 256u * 1024 * 1024;

// Terminal-like text: printable lines of 100 bytes, the same file for both readers.
class OutputFile {
 public:
  OutputFile() {
    path_ = std::filesystem::temp_directory_path() /
            ("morvantel-pty-bench-" + std::to_string(::getpid()) + ".txt");
    std::string block;
    for (std::size_t line = 0; block.size() < 1024 * 1024; ++line) {
      for (std::size_t i = 0; i < 99; ++i) block.push_back(static_cast<char>('!' + (line * 7 + i) % 94));
      block.push_back('\n');
    }
    // Trims the 24 extra bytes so that 256 writes give exactly kOutputBytes. The last line of each
    // block is cut short, so one line runs across each block boundary.
    block.resize(1024 * 1024);
    std::ofstream out(path_, std::ios::binary);
    for (std::size_t written = 0; written < kOutputBytes; written += block.size())
      out.write(block.data(), block.size());
  }
  // The error_code overload keeps a failed removal at exit from throwing out of a destructor.
  ~OutputFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  const std::filesystem::path& Path() const { return path_; }

  // A function-local static is built on first use, which happens before any timed loop. Both
  // throughput benchmarks read the same file, and it is removed when the program exits.
  static const OutputFile& Instance() {
    static const OutputFile file;
    return file;
  }

 private:
  std::filesystem::path path_;
};

// Reads until ReadOutputAsync yields an empty chunk, taken as the end of output, and sums the
// chunk sizes. The total is what the terminal actually delivered, not the file's size.
asio::awaitable<std::size_t> DrainAsync(IPtyProcess& process) {
  std::size_t total = 0;
  for (;;) {
    auto chunk = co_await process.ReadOutputAsync({});
    if (!chunk) break;
    total += chunk->Size();
  }
  co_return total;
}

void BM_PtyThroughput(benchmark::State& state) {
  const auto& file = OutputFile::Instance();
  asio::io_context io;
  morvantel::platform::WorkerPool workers(1);
  auto factory = CreatePtyProcessFactory(io.get_executor(), workers);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto process = factory->Spawn("cat", {file.Path().string()}, "/", std::nullopt, 120, 40);
    // Draining and disposing both happen inside the timed iteration, so each run includes the
    // process's end and no process is left for the next iteration.
    bytes += BlockOn(io, [&]() -> asio::awaitable<std::size_t> {
      const auto total = co_await DrainAsync(*process);
      co_await process->DisposeAsync();
      co_return total;
    }());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // This is the delivered size per iteration in MiB; it is 256 when every byte arrives unchanged.
  state.counters["delivered_MiB"] = static_cast<double>(bytes) / state.iterations() / (1024.0 * 1024.0);
}
BENCHMARK(BM_PtyThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The baseline: script(1) copies its pseudo terminal's output to /dev/null.
void BM_ScriptBaseline(benchmark::State& state) {
  const auto& file = OutputFile::Instance();
  const std::string command = "cat '" + file.Path().string() + "'";
  for (auto _ : state) {
    // script's stdin and stdout go to /dev/null, so its copy of the terminal output is discarded.
    // The final /dev/null argument is its typescript file.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"script", "-qfec", command, "/dev/null"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "script", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      state.SkipWithError("script(1) could not be started");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  // Bytes are counted as kOutputBytes per run rather than measured, because script's output is
  // never read.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOutputBytes));
}
BENCHMARK(BM_ScriptBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// One byte to a raw-mode program that echoes it, read back. Each iteration is one round trip.
void BM_KeystrokeRoundTrip(benchmark::State& state) {
  asio::io_context io;
  morvantel::platform::WorkerPool workers(1);
  auto factory = CreatePtyProcessFactory(io.get_executor(), workers);
  // In raw mode with echo off, the terminal neither buffers lines nor echoes, so each byte comes
  // back once, from cat. The 'R' marks that this setup has finished.
  auto process =
      factory->Spawn("sh", {"-c", "stty raw -echo && printf R && exec cat"}, "/", std::nullopt, 120, 40);
  std::vector<double> micros;
  // Output up to the 'R' is consumed before timing starts, so startup bytes never count as an
  // echo.
  BlockOn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto chunk = co_await process->ReadOutputAsync({});
      if (!chunk) throw std::runtime_error("the echoing program ended");
      if (chunk->Chars().find('R') != std::string_view::npos) break;
    }
    unsigned char next = 0;
    for (auto _ : state) {
      // Keys cycle through a to z so that consecutive round trips look for different bytes.
      const auto key = static_cast<std::byte>('a' + next++ % 26);
      const auto start = std::chrono::steady_clock::now();
      std::vector<std::byte> bytes(1, key);
      co_await process->WriteAsync(std::move(bytes));
      // A chunk can hold other bytes, so reading continues until the key's byte appears.
      for (bool seen = false; !seen;) {
        auto chunk = co_await process->ReadOutputAsync({});
        if (!chunk) throw std::runtime_error("the echoing program ended");
        seen = std::find(chunk->Bytes().begin(), chunk->Bytes().end(), key) != chunk->Bytes().end();
      }
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      // With manual time, only the write-to-echo span counts; recording the sample is excluded.
      state.SetIterationTime(elapsed.count());
      micros.push_back(elapsed.count() * 1e6);
    }
    co_await process->DisposeAsync();
  }());
  std::sort(micros.begin(), micros.end());
  // Takes the value at index floor(q·n), clamped to the last element. With 5000 samples, p50 is
  // micros[2500] and p99 is micros[4950].
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
}
BENCHMARK(BM_KeystrokeRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5000);

}  // namespace
