/*
 * Runs one open hub connection as four coroutines spawned together into the shared task group: a
 * reader that turns socket bytes into records, a writer that batches queued records by lane, a
 * dispatcher that runs server invocations in arrival order, and a liveness loop for pings and the
 * server timeout. They share the session's fields with no locking and wake each other through
 * signals and timers. End() is the single terminal step: it keeps the first reason, aborts the
 * socket, fails pending calls and empties every queue, and later calls change nothing. Outbound
 * records carry tickets with increasing sequence numbers; senders wait until their lane's written
 * sequence reaches theirs.
 */
#include "Morvantel.Platform/Hub/HubSession.h"

#include <algorithm>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::platform::hub {

namespace {

// Queued messages are written together up to this size, as one WebSocket message of several records. A hub
// message queued meanwhile waits for the batch: 64 KiB is 64 ms of a 1 MB/s uplink.
constexpr std::size_t BatchBytes = 64 * 1024;

// Terminal output may keep this much of the link's delivery queued beyond its round trip: the modem of a
// bloated uplink then holds no more, and a ping or an answer written next waits about this long behind it.
// Cubic would fill any queue the link has (seconds of it) before it slows down.
constexpr std::chrono::milliseconds QueuedDelivery{250};
// Below this much in flight terminal output always goes: a link not yet measured, or a slow one, still gets
// whole batches.
constexpr std::size_t LeastInFlightBytes = 64 * 1024;
// The longest pause before the backlog is looked at again, and the shortest: a wait is timed by the excess
// over the measured rate.
constexpr std::chrono::milliseconds LongestPause{50};
constexpr std::chrono::milliseconds ShortestPause{1};

// How long terminal output should wait before the link has drained to its bound; nothing when it may go now.
std::optional<std::chrono::steady_clock::duration> TerminalPause(HubWebSocket& socket) {
  const auto backlog = socket.SendBacklog();
  if (!backlog) return std::nullopt;
  const auto window =
      std::chrono::duration_cast<std::chrono::microseconds>(QueuedDelivery) + backlog->MinRoundTrip;
  const auto bound = std::max<std::uint64_t>(
      LeastInFlightBytes, backlog->DeliveryRate * static_cast<std::uint64_t>(window.count()) / 1'000'000);
  if (backlog->InFlight <= bound) return std::nullopt;
  // A zero rate with an excess cannot time a drain, and would divide by zero below.
  if (backlog->DeliveryRate == 0) return LongestPause;
  const auto drain =
      std::chrono::microseconds((backlog->InFlight - bound) * 1'000'000 / backlog->DeliveryRate);
  return std::clamp<std::chrono::steady_clock::duration>(drain, ShortestPause, LongestPause);
}

std::size_t LaneIndex(HubLane lane) {
  return static_cast<std::size_t>(lane);
}

MORVANTEL_LOG_METHOD(LogArgumentBindingFailure, Error,
                     "Failed to bind arguments received in invocation '{InvocationId}' of '{MethodName}'.",
                     std::string_view, std::string_view);
MORVANTEL_LOG_METHOD(LogHandlerFailed, Error,
                     "A handler for the hub method '{MethodName}' threw an exception.", std::string_view);
MORVANTEL_LOG_METHOD(LogMissingHandler, Warning,
                     "No handler is registered for the hub method '{MethodName}'.", std::string_view);
MORVANTEL_LOG_METHOD(
    LogNoResultGiven, Warning,
    "The handler for the hub method '{MethodName}' gave no result, but the server expects one.",
    std::string_view);
MORVANTEL_LOG_METHOD(LogUnknownCompletion, Debug,
                     "A completion for unknown invocation '{InvocationId}' was ignored.", std::string_view);
MORVANTEL_LOG_METHOD(LogIgnoredMessage, Debug, "A hub message of type {Type} was ignored.", std::int64_t);
MORVANTEL_LOG_METHOD(LogCompletionNotSent, Debug,
                     "The completion of invocation '{InvocationId}' was not sent.", std::string_view);
MORVANTEL_LOG_METHOD(
    LogInboundOverflow, Error,
    "The hub connection {ConnectionId} is closed: the server sent more than {Limit} bytes of "
    "invocations ahead of the one being handled.",
    std::string_view, std::int64_t);

}  // namespace

HubSession::HubSession(asio::any_io_executor loop, const logging::Logger& log, const HubTimings& timings,
                       std::size_t maxQueuedInvocationBytes, std::shared_ptr<TaskGroup> work,
                       std::unique_ptr<HubWebSocket> socket, RecordReader records, std::string connectionId,
                       std::function<std::optional<HandlerEntry>(const std::string&)> findHandler)
    : Loop(loop),
      Log(log),
      Timings(timings),
      MaxQueuedInvocationBytes(maxQueuedInvocationBytes),
      Work(std::move(work)),
      Socket(std::move(socket)),
      Records(std::move(records)),
      ConnectionId(std::move(connectionId)),
      FindHandler(std::move(findHandler)),
      QueueSignal(loop),
      PacingTimer(loop),
      WrittenSignal(loop),
      InboundSignal(loop),
      LivenessTimer(loop),
      EndedSignal(loop) {}

void HubSession::Start() {
  auto self = shared_from_this();
  Work->Spawn(ReaderAsync(self));
  Work->Spawn(WriterAsync(self));
  Work->Spawn(DispatcherAsync(self));
  Work->Spawn(LivenessAsync(self));
}

// Sequence numbers come from one counter for all lanes, so they grow within each lane in enqueue
// order, which WaitWrittenAsync relies on.
HubSession::Ticket HubSession::Enqueue(std::string bytes, HubLane lane) {
  const Ticket ticket{lane, NextSeq++};
  Lanes[LaneIndex(lane)].push_back(Outbound{ticket.Seq, std::move(bytes)});
  // Cancelling the pacing wait lets the writer loop again at once and send the hub message instead
  // of sleeping out the pause.
  if (lane == HubLane::Hub && Pacing) PacingTimer.cancel();
  QueueSignal.Resume();
  return ticket;
}

// A ticket already taken into a batch is no longer queued, so nothing is removed and the write
// goes ahead.
void HubSession::RemoveQueued(Ticket ticket) {
  auto& queue = Lanes[LaneIndex(ticket.Lane)];
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (it->Seq == ticket.Seq) {
      queue.erase(it);
      return;
    }
  }
}

// The writer takes each lane from its front, so a lane's written sequence reaching the ticket
// means this record and all before it in the lane are out. The written check comes before the end
// check, so a record written before the end still counts as sent.
asio::awaitable<void> HubSession::WaitWrittenAsync(Ticket ticket, CancellationToken cancel) {
  while (WrittenSeq[LaneIndex(ticket.Lane)] < ticket.Seq) {
    if (Ended != EndKind::None)
      throw ConnectionClosedError("The hub connection closed before the message was sent.");
    try {
      co_await WrittenSignal.WaitAsync(cancel);
    } catch (const OperationCanceledError&) {
      // Cancelling also withdraws the record, so it is not sent after its waiter has given up.
      RemoveQueued(ticket);
      throw;
    }
  }
}

bool HubSession::NothingQueued() const noexcept {
  return std::all_of(Lanes.begin(), Lanes.end(), [](const auto& lane) { return lane.empty(); });
}

// The first call wins; a loss while a graceful stop is under way is reported as a stop. The socket
// is aborted first so pending reads and writes end, the timers are cancelled so the liveness loop
// and a paced writer wake, and clearing the queues before notifying makes every waiter on a write
// see the end and throw.
void HubSession::End(EndKind kind, std::exception_ptr error) {
  if (Ended != EndKind::None) return;
  if (Stopping && kind == EndKind::Lost) kind = EndKind::Stopped;
  Ended = kind;
  EndError = std::move(error);
  Socket->Abort();
  LivenessTimer.cancel();
  PacingTimer.cancel();
  const auto closed = std::make_exception_ptr(
      ConnectionClosedError("Invocation canceled due to the underlying connection being closed."));
  for (auto& [id, call] : Pending) {
    call->Done = true;
    call->Error = closed;
    call->Signal.NotifyAll();
  }
  Pending.clear();
  for (auto& lane : Lanes) lane.clear();
  QueueSignal.Notify();
  WrittenSignal.NotifyAll();
  Inbound.clear();
  InboundBytes = 0;
  InboundSignal.Notify();
  EndedSignal.NotifyAll();
}

// A cancelled wait just returns, so callers must check Ended themselves.
asio::awaitable<void> HubSession::WaitEndedAsync(CancellationToken stop) {
  try {
    while (Ended == EndKind::None) co_await EndedSignal.WaitAsync(stop);
  } catch (const OperationCanceledError&) {
  }
}

// Timeout or closure while waiting for the Close record is swallowed: the stop goes on to the
// close handshake or, if the session ended meanwhile, straight to End.
asio::awaitable<void> HubSession::StopGracefullyAsync() {
  if (Ended != EndKind::None) co_return;
  Stopping = true;
  std::string close;
  AppendCloseRecord(close);
  // Last of all: nothing may be written once the close handshake starts.
  const Ticket ticket = Enqueue(std::move(close), HubLane::Stream);
  {
    TimeoutSource limit(Loop, Timings.CloseTimeout);
    try {
      co_await WaitWrittenAsync(ticket, limit.Token());
    } catch (const std::exception&) {
    }
  }
  if (Ended == EndKind::None) co_await Socket->CloseAsync();
  End(EndKind::Stopped, nullptr);
}

// Ended is checked after each read because End may have run while the read was pending; bytes of a
// read that also reports the close are processed before the loss is recorded.
asio::awaitable<void> HubSession::ReaderAsync(std::shared_ptr<HubSession> self) {
  // Records that came with the handshake answer.
  if (!self->ProcessRecords()) co_return;
  self->InboundSignal.Resume();
  std::string buffer;
  while (self->Ended == EndKind::None) {
    buffer.clear();
    const WebSocketReadResult read = co_await self->Socket->ReadSomeAsync(buffer);
    if (self->Ended != EndKind::None) co_return;
    if (!buffer.empty()) {
      self->LastReceive = Clock::now();
      self->Records.Append(buffer);
      if (!self->ProcessRecords()) co_return;
      self->InboundSignal.Resume();
    }
    if (!read.Open) {
      self->End(EndKind::Lost, std::make_exception_ptr(ConnectionClosedError(read.Reason)));
      co_return;
    }
  }
}

// Pings need no action here: their arrival already refreshed LastReceive. Any throw, from a
// faulted reader or a malformed envelope, ends the session as lost, and false tells the reader to
// stop.
bool HubSession::ProcessRecords() {
  try {
    while (auto record = Records.Next()) {
      HubMessage message = ReadHubMessage(std::move(record->Document));
      if (auto* invocation = std::get_if<InvocationMessage>(&message)) {
        if (!QueueInvocation(std::move(*invocation), record->Bytes)) return false;
      } else if (auto* completion = std::get_if<CompletionMessage>(&message)) {
        Complete(*completion);
      } else if (auto* close = std::get_if<CloseMessage>(&message)) {
        AllowReconnect = close->AllowReconnect;
        CloseError = close->Error;
        std::exception_ptr error;
        if (close->Error)
          error = std::make_exception_ptr(
              HubError("The server closed the connection with the following error: " + *close->Error));
        End(EndKind::ServerClosed, error);
      } else if (auto* other = std::get_if<OtherMessage>(&message)) {
        LogIgnoredMessage(Log, other->Type);
      }
      if (Ended != EndKind::None) return false;
    }
  } catch (...) {
    End(EndKind::Lost, std::current_exception());
    return false;
  }
  return Ended == EndKind::None;
}

// One record of any size is taken into an empty queue, so the bound never refuses a message the
// record limit allows.
bool HubSession::QueueInvocation(InvocationMessage invocation, std::size_t bytes) {
  // With a 16 MiB bound and 10 MiB queued, a 7 MiB record makes 17 MiB and ends the session; the
  // same record into an empty queue is accepted.
  if (!Inbound.empty() && InboundBytes + bytes > MaxQueuedInvocationBytes) {
    LogInboundOverflow(Log, ConnectionId, static_cast<std::int64_t>(MaxQueuedInvocationBytes));
    End(EndKind::Lost, std::make_exception_ptr(HubProtocolError(
                           "The server sent more than " + std::to_string(MaxQueuedInvocationBytes) +
                           " bytes of invocations ahead of the one being handled.")));
    return false;
  }
  Inbound.push_back(QueuedInvocation{std::move(invocation), bytes});
  InboundBytes += bytes;
  return true;
}

// The call is erased before it is woken, so a second completion with the same id is logged as
// unknown. A completion with neither error nor result leaves both empty: a void result.
void HubSession::Complete(CompletionMessage& completion) {
  auto it = Pending.find(completion.InvocationId);
  if (it == Pending.end()) {
    // A call that was cancelled, or a server error; either way nobody waits for it.
    LogUnknownCompletion(Log, completion.InvocationId);
    return;
  }
  auto call = std::move(it->second);
  Pending.erase(it);
  call->Done = true;
  if (completion.Error) {
    call->Error = std::make_exception_ptr(HubError(*completion.Error));
  } else if (completion.Result) {
    call->Result = std::move(*completion.Result);
  }
  call->Signal.NotifyAll();
}

// Lanes are written in index order. While the link is paced only the first lane is taken; with no
// hub message queued the writer sleeps out the pause, and the Pacing flag lets Enqueue cut that
// sleep short.
asio::awaitable<void> HubSession::WriterAsync(std::shared_ptr<HubSession> self) {
  std::string batch;
  for (;;) {
    while (self->NothingQueued() && self->Ended == EndKind::None) co_await self->QueueSignal.WaitAsync();
    if (self->Ended != EndKind::None) co_return;
    // Terminal output waits while the link drains; the hub's own messages go meanwhile.
    std::size_t lanes = HubLaneCount;
    if (const auto pause = TerminalPause(*self->Socket)) {
      lanes = 1;
      if (self->Lanes[LaneIndex(HubLane::Hub)].empty()) {
        self->Pacing = true;
        self->PacingTimer.expires_after(*pause);
        co_await self->PacingTimer.async_wait(asio::as_tuple(asio::use_awaitable));
        self->Pacing = false;
        continue;
      }
    }
    // From the first lane on, as much as the batch takes; a lane not taken whole ends the batch, so that
    // nothing of a later lane goes ahead of it.
    std::array<std::uint64_t, HubLaneCount> last{};
    batch.clear();
    bool full = false;
    for (std::size_t lane = 0; lane < lanes && !full; ++lane) {
      auto& queue = self->Lanes[lane];
      while (!queue.empty()) {
        // The first record is moved in whole even when larger than BatchBytes. With records of 40
        // KiB and 30 KiB, the second would make 70 KiB, so the batch ends at 40 KiB and the 30 KiB
        // record waits for the next one.
        if (batch.empty()) {
          batch = std::move(queue.front().Bytes);
        } else if (batch.size() + queue.front().Bytes.size() <= BatchBytes) {
          batch += queue.front().Bytes;
        } else {
          full = true;
          break;
        }
        last[lane] = queue.front().Seq;
        queue.pop_front();
      }
    }
    // Writing lets the liveness loop count a write still in progress as sending.
    self->Writing = true;
    try {
      co_await self->Socket->WriteAsync(batch);
    } catch (...) {
      self->Writing = false;
      self->End(EndKind::Lost, std::current_exception());
      co_return;
    }
    self->Writing = false;
    self->LastSend = Clock::now();
    // A lane that gave nothing to the batch keeps its last value of zero and its written sequence
    // stays as it was.
    for (std::size_t lane = 0; lane < HubLaneCount; ++lane)
      if (last[lane] != 0) self->WrittenSeq[lane] = last[lane];
    self->WrittenSignal.NotifyAll();
  }
}

// Invocations with an id run concurrently in the task group; those without one are awaited here,
// so later invocations queue behind them, which is the backlog MaxQueuedInvocationBytes bounds.
asio::awaitable<void> HubSession::DispatcherAsync(std::shared_ptr<HubSession> self) {
  for (;;) {
    try {
      // End() wakes it too.
      while (self->Inbound.empty() && self->Ended == EndKind::None) co_await self->InboundSignal.WaitAsync();
    } catch (const OperationCanceledError&) {
      co_return;
    }
    if (self->Ended != EndKind::None) co_return;
    InvocationMessage invocation = std::move(self->Inbound.front().Message);
    self->InboundBytes -= self->Inbound.front().Bytes;
    self->Inbound.pop_front();
    if (invocation.InvocationId) {
      self->Work->Spawn(InvokeHandlerAsync(self, std::move(invocation)));
    } else {
      co_await InvokeHandlerAsync(self, std::move(invocation));
    }
  }
}

// Only an invocation with an id is ever answered. A missing handler, a failed bind, a handler
// exception or a handler giving no result each becomes an error completion; a binding exception is
// logged and leaves the call empty, so it gets the same reply as a bind that returns no call.
asio::awaitable<void> HubSession::InvokeHandlerAsync(std::shared_ptr<HubSession> self,
                                                     InvocationMessage invocation) {
  const std::optional<std::string>& id = invocation.InvocationId;
  const std::optional<HandlerEntry> entry = self->FindHandler(invocation.Target);
  if (!entry) {
    LogMissingHandler(self->Log, invocation.Target);
    if (id) co_await self->SendErrorCompletionAsync(*id, "Client didn't provide a result.");
    co_return;
  }
  HubBoundCall call;
  try {
    call = entry->Bind(std::move(invocation.Arguments));
  } catch (...) {
    LogArgumentBindingFailure(self->Log, std::current_exception(), id.value_or("(none)"), invocation.Target);
  }
  if (!call) {
    if (id) co_await self->SendErrorCompletionAsync(*id, "Client failed to parse argument(s).");
    co_return;
  }
  std::optional<std::string> result;
  std::exception_ptr failure;
  try {
    result = co_await call();
  } catch (...) {
    failure = std::current_exception();
    // Cancelled by the disposal: the ordinary end of a handler still running then.
    if (!(self->Work->IsCancelled() && IsOperationCanceled(failure)))
      LogHandlerFailed(self->Log, failure, invocation.Target);
  }
  if (!id) co_return;
  // A handler cancelled by disposal is still answered with its error text, if the connection is
  // open.
  if (failure) {
    co_await self->SendErrorCompletionAsync(*id, ErrorMessage(failure));
  } else if (result) {
    std::string record;
    AppendResultCompletionRecord(record, *id, *result);
    co_await self->SendRecordAsync(*id, std::move(record));
  } else {
    LogNoResultGiven(self->Log, invocation.Target);
    co_await self->SendErrorCompletionAsync(*id, "Client didn't provide a result.");
  }
}

asio::awaitable<void> HubSession::SendErrorCompletionAsync(const std::string& id, std::string_view error) {
  std::string record;
  AppendErrorCompletionRecord(record, id, error);
  co_await SendRecordAsync(id, std::move(record));
}

// Completions are sent on the hub lane without a cancellation token; a closed connection or failed
// write is logged, never thrown, so a handler never sees a send failure.
asio::awaitable<void> HubSession::SendRecordAsync(const std::string& id, std::string record) {
  if (!IsOpen()) {
    LogCompletionNotSent(Log, id);
    co_return;
  }
  try {
    co_await WaitWrittenAsync(Enqueue(std::move(record), HubLane::Hub), {});
  } catch (const std::exception& error) {
    LogCompletionNotSent(Log, error, id);
  }
}

// The timer is set for the earlier of the server-timeout and keep-alive deadlines, and as_tuple
// keeps its cancellation by End from throwing. The timeout is checked first, so it wins when both
// are due. With LastReceive at 0 s, LastSend at 10 s, a 30 s timeout and 15 s keep-alive, it wakes
// at 25 s and queues a ping.
asio::awaitable<void> HubSession::LivenessAsync(std::shared_ptr<HubSession> self) {
  const Clock::duration serverTimeout = self->Timings.ServerTimeout;
  const Clock::duration keepAlive = self->Timings.KeepAliveInterval;
  while (self->Ended == EndKind::None) {
    self->LivenessTimer.expires_at(std::min(self->LastReceive + serverTimeout, self->LastSend + keepAlive));
    co_await self->LivenessTimer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (self->Ended != EndKind::None) co_return;
    const Clock::time_point now = Clock::now();
    if (now >= self->LastReceive + serverTimeout) {
      self->End(EndKind::Lost, std::make_exception_ptr(TimeoutError(
                                   "Server timeout (" + std::to_string(self->Timings.ServerTimeout.count()) +
                                   " ms) elapsed without receiving a message from the server.")));
      co_return;
    }
    if (now >= self->LastSend + keepAlive) {
      // Something being written counts as sending.
      if (!self->Writing && self->NothingQueued() && !self->Stopping) {
        std::string ping;
        AppendPingRecord(ping);
        self->Enqueue(std::move(ping), HubLane::Hub);
      }
      // Set even when no ping was queued, so the next keep-alive check is a full interval away;
      // the writer also moves LastSend after each write.
      self->LastSend = now;
    }
  }
}

}  // namespace morvantel::platform::hub
