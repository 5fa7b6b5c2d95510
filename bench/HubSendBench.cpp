// Throughput of SendAsync("SendTerminalOutput") and ping round trip under output load, over loopback
// against the test hub server. A whole-run program rather than a Google Benchmark: the figures are
// throughput and latency percentiles over one long stream.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Hub/HubConnection.h"
#include "Morvantel.Platform/Text/Base64.h"
#include "Support/TestHubServer.h"

using namespace morvantel;
using namespace std::chrono_literals;
namespace hub = platform::hub;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Starts a test hub server that answers every invocation with true, connects one HubConnection to
// it and drives each stage to completion with BlockOn on the same io_context. First it sends 256
// MiB of terminal output per chunk size, awaiting each SendAsync before the next and timing each
// one. Then, over 30 rounds, five detached senders push 512 chunks each while the main coroutine
// pings until all of them have finished. Chunk's fixed seed makes every run send the same bytes.
static std::string Chunk(size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

static hub::HubArguments Output(const std::string& b64) {
  std::string json = "[{\"agent_id\":\"agent-1\",\"base64_data\":\"" + b64 + "\"}]";
  return hub::HubArguments::FromEncoded(std::move(json));
}

// Sorts a copy and takes index p times the count, clamped to the last element: with 200 samples,
// 0.5 gives index 100, 0.99 gives 198 and 1.0 gives 199, the maximum.
static double Pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

int main() {
  testing::TestHubOptions serverOptions;
  serverOptions.KeepTranscript = false;
  testing::TestHubServer server(serverOptions);
  server.SetInvocationHandler([](const testing::TestHubRecord&) { return testing::TestHubReply::Result("true"); });
  asio::io_context io;
  hub::HubOptions options;
  options.Url = server.Url();
  hub::HubConnection connection(io.get_executor(), options);
  platform::BlockOn(io, connection.StartAsync());

  for (size_t size : {4096u, 65536u}) {
    const std::string b64 = platform::text::EncodeBase64(Chunk(size));
    const size_t total = 256u * 1024 * 1024;
    // 4096-byte chunks give 65536 sends and 65536-byte chunks give 4096, so each size moves the
    // same 256 MiB.
    const size_t count = total / size;
    std::vector<double> latency;
    latency.reserve(count);
    const auto start = Clock::now();
    platform::BlockOn(io, [&]() -> asio::awaitable<void> {
      for (size_t i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        co_await connection.SendAsync("SendTerminalOutput", Output(b64));
        latency.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("send %6zu B chunks: %7.1f MB/s of terminal bytes (%7.1f MB/s on the wire), p50 %7.1f us, p99 %7.1f us\n",
                size, total / seconds / 1e6, count * (b64.size() + 60) / seconds / 1e6, Pct(latency, 0.5),
                Pct(latency, 0.99));
  }

  // Ping round trip while 5 agents push 2 MiB each in 4 KiB chunks; 30 rounds.
  const std::string b64 = platform::text::EncodeBase64(Chunk(4096));
  std::vector<double> rtt;
  double loadSeconds = 0;
  for (int round = 0; round < 30; ++round) {
    // Each sender decrements this shared counter when it is done, and the ping loop below stops
    // once it reaches zero.
    int running = 5;
    const auto roundStart = Clock::now();
    platform::BlockOn(io, [&]() -> asio::awaitable<void> {
      for (int agent = 0; agent < 5; ++agent) {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 512; ++i) co_await connection.SendAsync("SendTerminalOutput", Output(b64));
          --running;
        }, asio::detached);
      }
      // Suspends once so the spawned senders can start before the first ping is timed.
      co_await platform::DelayAsync(0ms);
      while (running > 0) {
        const auto t0 = Clock::now();
        co_await connection.InvokeAsync("DaemonPing", {});
        rtt.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    }());
    loadSeconds += std::chrono::duration<double>(Clock::now() - roundStart).count();
  }
  // The output rate is 30 rounds of 5 agents at 2 MiB each, divided by the summed round times.
  std::printf("ping under 5 x 2 MiB output (30 rounds, %.0f MB/s of output meanwhile): %zu pings, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              30 * 5 * 2.0 * 1048576 / loadSeconds / 1e6, rtt.size(), Pct(rtt, 0.5), Pct(rtt, 0.99), Pct(rtt, 1.0));
  // The connection is disposed before the server's record count is read.
  platform::BlockOn(io, connection.DisposeAsync());
  std::printf("server received %zu records\n", server.RecordCount());
}
