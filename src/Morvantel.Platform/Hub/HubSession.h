#pragma once
// One open WebSocket session of a hub connection, from the end of its handshake to its end: a reader that
// handles completions, pings and Close as they arrive, one writer for the socket, one dispatcher for inbound
// invocations, and the keep-alive and server time-out. HubConnection makes one per connect and reconnect.
//
// Promises: messages are written lane by lane (HubLane: the hub's own first), each lane in the order it was
// queued, small ones batched into one WebSocket message; terminal output (the lanes after the hub's) waits
// while the connection has about a quarter of a second of its delivery in flight, the hub's own messages
// never do; the reader never waits for the dispatcher
// (invocations queue, bounded by their bytes, and going over the bound ends the session); every handler outcome of an invocation with an id becomes a completion,
// sent while the session is open; a session ends once, and its end fails every call still waiting.
//
// Thread: lives on the loop; not thread-safe. Owns the socket, the record reader, both queues and the
// calls awaiting a completion. Owned by its four tasks (in the connection's task group, with the handlers of
// invocations with an id) and by the connection while it is active.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Morvantel.Platform/Async/AsyncHandOff.h"
#include "Morvantel.Platform/Async/AsyncSignal.h"
#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Async/TaskGroup.h"
#include "Morvantel.Platform/Hub/HubConnection.h"
#include "Morvantel.Platform/Hub/HubOptions.h"
#include "Morvantel.Platform/Hub/HubProtocol.h"
#include "Morvantel.Platform/Hub/HubTransport.h"
#include "Morvantel.Platform/Json/JsonValue.h"
#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::platform::hub {

// A call to the server waiting for its completion.
struct PendingCall {
  explicit PendingCall(asio::any_io_executor executor) : Signal(std::move(executor)) {}
  bool Done = false;
  json::JsonValue Result;
  std::exception_ptr Error;
  AsyncSignal Signal;
};

struct HandlerEntry {
  bool ReturnsResult = false;
  HubBinder Bind;
};

// How a session ended: lost (read, write or protocol failure, server time-out), closed by the server's
// Close, or stopped by the client.
enum class EndKind { None, Lost, ServerClosed, Stopped };

struct HubSession : std::enable_shared_from_this<HubSession> {
  using Clock = std::chrono::steady_clock;

  HubSession(asio::any_io_executor loop, const logging::Logger& log, const HubTimings& timings,
             std::size_t maxQueuedInvocationBytes, std::shared_ptr<TaskGroup> work,
             std::unique_ptr<HubWebSocket> socket, RecordReader records, std::string connectionId,
             std::function<std::optional<HandlerEntry>(const std::string&)> findHandler);

  // Spawns the reader, the writer, the dispatcher and the liveness task into `Work`.
  void Start();

  // Neither ended nor stopping: completions and new messages may still go out.
  bool IsOpen() const noexcept { return Ended == EndKind::None && !Stopping; }

  // A queued record: its lane and its number, which grows with each record queued.
  struct Ticket {
    HubLane Lane;
    std::uint64_t Seq;
  };
  // Queues one encoded record in `lane`.
  Ticket Enqueue(std::string bytes, HubLane lane);
  // Takes back a record not yet written (its caller gave up).
  void RemoveQueued(Ticket ticket);
  // Returns once the record is written. Throws ConnectionClosedError when the session ends first; on
  // cancellation the record is taken back if still queued.
  asio::awaitable<void> WaitWrittenAsync(Ticket ticket, CancellationToken cancel);
  bool NothingQueued() const noexcept;

  // Ends the session (the first call only): aborts the socket, fails every pending call, drops both queues.
  void End(EndKind kind, std::exception_ptr error);
  // Returns when the session has ended or `stop` fires, whichever is first.
  asio::awaitable<void> WaitEndedAsync(CancellationToken stop);
  // The Close message, then the WebSocket close handshake; each bounded, then the connection is dropped.
  asio::awaitable<void> StopGracefullyAsync();

  asio::any_io_executor Loop;
  logging::Logger Log;
  HubTimings Timings;
  const std::size_t MaxQueuedInvocationBytes;
  // The connection's group: the session's own tasks and the handlers of invocations with an id.
  std::shared_ptr<TaskGroup> Work;
  std::unique_ptr<HubWebSocket> Socket;
  RecordReader Records;
  std::string ConnectionId;
  std::function<std::optional<HandlerEntry>(const std::string&)> FindHandler;

  // Outbound: one writer drains the lanes, the hub's first; each caller waits for its own record to be
  // written, so the lanes hold at most one message per waiting caller. A lane is written in order, so its
  // last record written tells which of its records are. A message queued while the writer waits is
  // written at once, inside the caller's turn (a keystroke's echo then goes out without a pass through the
  // loop's queue).
  struct Outbound {
    std::uint64_t Seq;
    std::string Bytes;
  };
  std::array<std::deque<Outbound>, HubLaneCount> Lanes;
  std::array<std::uint64_t, HubLaneCount> WrittenSeq{};
  std::uint64_t NextSeq = 1;
  bool Writing = false;
  AsyncHandOff QueueSignal;
  // The writer's pause while terminal output waits for the link to drain; a hub message or the end cuts it
  // short. A timer, since the kernel tells of no acknowledgement.
  asio::steady_timer PacingTimer;
  bool Pacing = false;
  AsyncSignal WrittenSignal;

  // The calls awaiting a completion, by invocation id; the connection adds and removes them.
  std::unordered_map<std::string, std::shared_ptr<PendingCall>> Pending;
  std::uint64_t NextInvocationId = 0;

  // Inbound: invocations read but not yet taken by the dispatcher, in arrival order. The reader never
  // waits for room (it must go on reading the completions a handler may be waiting for); bounded by the
  // size of their records instead, and going over the bound ends the connection. A waiting dispatcher is
  // resumed in the reader's turn once the records at hand are handled, before the next read starts, so an
  // input reaches its handler without a pass through the loop's queue.
  struct QueuedInvocation {
    InvocationMessage Message;
    std::size_t Bytes;
  };
  std::deque<QueuedInvocation> Inbound;
  std::size_t InboundBytes = 0;
  AsyncHandOff InboundSignal;

  Clock::time_point LastSend = Clock::now();
  Clock::time_point LastReceive = Clock::now();
  asio::steady_timer LivenessTimer;

  EndKind Ended = EndKind::None;
  std::exception_ptr EndError;
  bool AllowReconnect = false;            // from the server's Close
  std::optional<std::string> CloseError;  // the server's text in its Close, as received
  bool Stopping = false;
  AsyncSignal EndedSignal;

 private:
  static asio::awaitable<void> ReaderAsync(std::shared_ptr<HubSession> self);
  // Handles every complete record at once, without waiting. False once the session has ended.
  bool ProcessRecords();
  bool QueueInvocation(InvocationMessage invocation, std::size_t bytes);
  void Complete(CompletionMessage& completion);
  static asio::awaitable<void> WriterAsync(std::shared_ptr<HubSession> self);
  static asio::awaitable<void> DispatcherAsync(std::shared_ptr<HubSession> self);
  // Never throws: every outcome becomes a log line and, for an invocation with an id, a completion.
  static asio::awaitable<void> InvokeHandlerAsync(std::shared_ptr<HubSession> self,
                                                  InvocationMessage invocation);
  asio::awaitable<void> SendErrorCompletionAsync(const std::string& id, std::string_view error);
  asio::awaitable<void> SendRecordAsync(const std::string& id, std::string record);
  static asio::awaitable<void> LivenessAsync(std::shared_ptr<HubSession> self);
};

}  // namespace morvantel::platform::hub
