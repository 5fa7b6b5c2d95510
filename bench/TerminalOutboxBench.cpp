// One agent floods its terminal while another echoes keystrokes, both through the real hub link to the test
// hub server on loopback. Measures the keystroke's time from the push until its message is written to the
// socket, with no flood, behind a flood sent the old way (each chunk handed to the link without waiting, as
// a reader that never waits does) and behind a flood through the byte-bounded outbox; and the flood's
// throughput through the outbox. A whole-run program: the figures are percentiles over one run.
//
// Build without sanitizers to measure: cmake -DCMAKE_BUILD_TYPE=Release ... --target TerminalOutboxBench

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "Morvantel.Cli.Daemon/Agents/TerminalOutbox.h"
#include "Morvantel.Cli.Daemon/Pty/NoopPtyProcess.h"
#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Morvantel.Platform/Logging/LoggerFactory.h"
#include "Support/TestHubServer.h"

using namespace morvantel;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kKeystrokes = 2000;
constexpr std::size_t kChunk = 4096;

double Pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::shared_ptr<daemon::AgentInstance> Record(const std::string& id) {
  auto agent = std::make_shared<daemon::AgentInstance>(id, std::nullopt, std::nullopt, std::nullopt, "/repo",
                                                       "claude", daemon::NoopPtyProcess::Instance(),
                                                       daemon::WorktreeInfo{}, platform::StopSource());
  agent->SetStatus(daemon::AgentStatus::Running);
  return agent;
}

enum class Flood { None, Unbounded, Outbox };

}  // namespace

int main() {
  const auto temp = std::filesystem::temp_directory_path() / ("outbox-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(temp / "config");
  ::setenv("HOME", temp.c_str(), 1);
  ::setenv("MORVANTEL_CONFIG_DIR", (temp / "config").c_str(), 1);

  testing::TestHubOptions serverOptions;
  serverOptions.KeepTranscript = false;
  testing::TestHubServer server(serverOptions);
  asio::io_context io;
  platform::WorkerPool workers(1);
  platform::http::HttpTransport http;
  core::TokenStore tokens(io.get_executor(), http, {.ConfigDir = temp / "config"});
  core::RepoPathStore repoPaths(io.get_executor(), workers, (temp / "config" / "repos.json").string());
  platform::logging::LoggerFactory logs;
  daemon::DaemonConfig settings;
  settings.Name = "bench";
  settings.ServerUrl = server.BaseUrl();
  settings.InstanceId = "0123456789abcdef0123456789abcdef";
  daemon::ServerConnectionServices services{tokens, repoPaths, http, logs};
  daemon::ServerConnection link(io.get_executor(), settings, services, logs.CreateLogger("link"));
  platform::StopSource stop;
  platform::BlockOn(io, link.ConnectAsync(stop.Token()));
  platform::TaskGroup senders(io.get_executor(), [](std::exception_ptr) {});

  std::string floodBytes(kChunk, 'x');
  for (std::size_t i = 0; i < floodBytes.size(); ++i) floodBytes[i] = static_cast<char>(i * 131 + 7);
  const daemon::PtyChunk floodChunk = daemon::PtyChunk::CopyOf(floodBytes);
  const daemon::PtyChunk key = daemon::PtyChunk::CopyOf("k");

  for (const Flood mode : {Flood::None, Flood::Unbounded, Flood::Outbox}) {
    auto floodAgent = Record("flood");
    auto echoAgent = Record("echo");
    auto floodOutbox = std::make_shared<daemon::TerminalOutbox>(io.get_executor(), floodAgent, link, senders,
                                                                logs.CreateLogger("outbox"));
    auto echoOutbox = std::make_shared<daemon::TerminalOutbox>(io.get_executor(), echoAgent, link, senders,
                                                               logs.CreateLogger("outbox"));
    floodOutbox->NoteAnnounced(link.Connection().SessionNumber());
    echoOutbox->NoteAnnounced(link.Connection().SessionNumber());
    bool measuring = true;
    std::size_t flooded = 0;
    std::vector<double> latency;
    double floodSeconds = 0;
    platform::BlockOn(io, [&]() -> asio::awaitable<void> {
      if (mode != Flood::None) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              while (measuring) {
                if (mode == Flood::Outbox) {
                  co_await floodOutbox->PushAsync(floodChunk);
                } else {
                  asio::co_spawn(io, link.SendTerminalOutputAsync("flood", floodChunk), asio::detached);
                  // A pty read's worth of time between chunks (about 60 MB/s).
                  co_await platform::DelayAsync(0ms);
                }
                ++flooded;
              }
            },
            asio::detached);
      }
      co_await platform::DelayAsync(20ms);
      const auto start = Clock::now();
      for (int i = 0; i < kKeystrokes; ++i) {
        const auto t0 = Clock::now();
        co_await echoOutbox->PushAsync(key);
        while (echoOutbox->QueuedBytes() > 0) co_await platform::DelayAsync(0ms);
        latency.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      floodSeconds = std::chrono::duration<double>(Clock::now() - start).count();
      measuring = false;
      co_await floodOutbox->CloseAsync();
      co_await echoOutbox->CloseAsync();
      // Let the unbounded flood's sends drain before the next round.
      co_await platform::DelayAsync(500ms);
    }());
    const char* name = mode == Flood::None        ? "no flood"
                       : mode == Flood::Unbounded ? "unbounded flood"
                                                  : "outbox flood";
    std::printf("keystroke %-16s p50 %8.1f us  p99 %8.1f us  max %9.1f us   flood %7.1f MB/s\n", name,
                Pct(latency, 0.5), Pct(latency, 0.99), Pct(latency, 1.0),
                static_cast<double>(flooded * kChunk) / floodSeconds / 1e6);
  }
  senders.Cancel();
  platform::BlockOn(io, senders.JoinAsync());
  stop.RequestStop();
  platform::BlockOn(io, link.DisposeAsync());
  std::filesystem::remove_all(temp);
}
