// Queueing an agent-run event from agent hosting's loops: the writer's cost, with 1, 4 and 16 writers, on a
// full queue (every write drops the oldest entry, the steady state while the server is unreachable).
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "Morvantel.Cli.Daemon/Hub/AgentRunEventQueue.h"
#include "Morvantel.Platform/Http/HttpTransport.h"

namespace {

namespace asio = boost::asio;
using morvantel::daemon::AgentRunEventQueue;
using morvantel::daemon::PendingEvent;

// The queue on a loop thread of its own, as in the daemon; the delivery loop is never started, so entries
// stay queued and the queue reaches its bound.
struct QueueWorld {
  QueueWorld()
      : guard(asio::make_work_guard(io)),
        queue(io.get_executor(), "http://127.0.0.1:9", transport, {}, {}),
        loop([this] { io.run(); }) {}
  ~QueueWorld() {
    guard.reset();
    io.stop();
    loop.join();
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  morvantel::platform::http::HttpTransport transport;
  AgentRunEventQueue queue;
  std::thread loop;
};

QueueWorld* world = nullptr;

PendingEvent Heartbeat() {
  morvantel::core::AgentRunHeartbeat::Values values;
  values.SessionId = "5d0c3d0e-8d7b-4b59-9a51-0f3f2f3c1a77";
  return {"agent-0123456789abcdef", morvantel::core::AgentRunHeartbeat(values)};
}

void BM_AppendEvent(benchmark::State& state) {
  if (state.thread_index() == 0) {
    world = new QueueWorld();
    for (std::size_t i = 0; i < AgentRunEventQueue::Capacity; ++i) world->queue.Append(Heartbeat());
  }
  for (auto _ : state) {
    world->queue.Append(Heartbeat());
  }
  if (state.thread_index() == 0) {
    delete world;
    world = nullptr;
  }
}
BENCHMARK(BM_AppendEvent)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace
