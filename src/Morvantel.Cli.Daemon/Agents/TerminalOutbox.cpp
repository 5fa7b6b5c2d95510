#include "Morvantel.Cli.Daemon/Agents/TerminalOutbox.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <iterator>
#include <string>
#include <utility>

#include "Morvantel.Cli.Daemon/Pty/PtyOptions.h"
#include "Morvantel.Platform/Async/AsyncHandOff.h"
#include "Morvantel.Platform/Async/AsyncSignal.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Core/Invariant.h"

namespace morvantel::daemon {

namespace asio = boost::asio;
using platform::logging::LogLevel;
using platform::logging::LogMethod;

namespace {

constexpr LogMethod<std::string_view> LogReRegisterFailed{LogLevel::Warning, "LogReRegisterFailed",
                                                          "Failed to re-register agent {AgentId}"};

}  // namespace

// Shared by the outbox and its sender, which may still be finishing a send when the outbox is destroyed.
struct TerminalOutbox::State {
  State(asio::any_io_executor loop, std::shared_ptr<AgentInstance> agent, ServerConnection& link,
        platform::TaskGroup& tasks, platform::logging::Logger logger, TerminalOutboxOptions options)
      : Loop(loop),
        Agent(std::move(agent)),
        Link(link),
        Tasks(tasks),
        Cancelled(tasks.Token()),
        Log(std::move(logger)),
        Options(options),
        Share(Options.Share ? Options.Share : std::make_shared<TerminalLinkShare>()),
        Work(loop),
        Room(loop),
        Ended(loop) {}

  const asio::any_io_executor Loop;
  const std::shared_ptr<AgentInstance> Agent;
  ServerConnection& Link;
  platform::TaskGroup& Tasks;                   // the owner's; used while the outbox lives
  const platform::CancellationToken Cancelled;  // the owner's group was cancelled: the link is going
  const platform::logging::Logger Log;
  const TerminalOutboxOptions Options;
  const std::shared_ptr<TerminalLinkShare> Share;

  // Bounded by QueuedBytes against the options: producers wait, nothing is dropped.
  std::deque<PtyChunk> Queue;
  std::size_t QueuedBytes = 0;  // Queue plus the chunk being sent
  bool Busy = false;            // counted in Share: QueuedBytes is not 0
  bool ReplayWanted = false;
  bool Closing = false;    // no more pushes; the sender ends once the queue is empty
  bool Abandoned = false;  // the outbox is gone; the sender ends now
  bool SenderEnded = false;
  bool LateReplaying = false;  // a replay asked for after the sender ended runs on its own
  std::chrono::steady_clock::time_point LastSent{};  // when the sender's last message was written
  bool Prompt = false;                               // its messages go in the hub link's Prompt lane
  std::uint64_t AnnouncedSession = 0;                // the hub session live output goes to; 0: none yet

  platform::AsyncHandOff Work;  // the sender waits for chunks, a replay or the close
  platform::AsyncSignal Room;   // producers wait for the queue to drain
  platform::AsyncSignal Ended;  // CloseAsync waits for the sender

  ~State() { CountBusy(false); }

  void CountBusy(bool busy) {
    if (busy == Busy) return;
    Busy = busy;
    if (busy) {
      ++Share->Busy;
    } else {
      --Share->Busy;
    }
  }

  void Release(std::size_t bytes) {
    QueuedBytes -= bytes;
    CountBusy(QueuedBytes > 0);
    if (QueuedBytes <= Options.LowWaterBytes) Room.NotifyAll();
  }

  // This outbox's turn: its share of a round among all that have output waiting.
  std::size_t MessageLimit() const {
    const std::size_t share = Options.RoundBytes / std::max<std::size_t>(Share->Busy, 1);
    return std::clamp(share, std::min(kPtyReadChunkSize, Options.MessageBytes), Options.MessageBytes);
  }

  bool OnSession(std::uint64_t session) const noexcept {
    const auto& hub = Link.Connection();
    return hub.State() == platform::hub::HubConnectionState::Connected && hub.SessionNumber() == session;
  }

  // A chunk the link cannot take now is lost to the live stream only: the replay after the reconnect has it.
  // On a new session it would reach the server before the agent's announcement there, and again with the
  // replay.
  asio::awaitable<void> SendLiveAsync(const PtyChunk& chunk) {
    if (!OnSession(AnnouncedSession)) co_return;
    // Quiet first, then prompt for as long as each message takes all that is waiting.
    if (std::chrono::steady_clock::now() - LastSent >= Options.PromptAfterIdle) Prompt = true;
    if (!Queue.empty()) Prompt = false;
    const auto lane = Prompt ? platform::hub::HubLane::Prompt : platform::hub::HubLane::Stream;
    try {
      co_await Link.SendTerminalOutputAsync(Agent->Id, chunk, lane);
    } catch (const std::exception&) {
    }
    LastSent = std::chrono::steady_clock::now();
  }

  asio::awaitable<void> ReplayAsync() {
    if (!Agent->IsActive()) co_return;
    // Each step goes on this session only: once another one opens, its own replay follows its registration.
    const std::uint64_t session = Link.Connection().SessionNumber();
    try {
      // Past the deadline (logged by the link) the replay goes on: the agent's output must not wait on it.
      try {
        co_await Link.AgentRegisteredAsync(Agent->Id, Agent->Prompt, Agent->Model, Agent->Effort,
                                           Agent->RepoPath, Options.AnnounceDeadline);
      } catch (const platform::TimeoutError&) {
      }
      try {
        std::string status(AgentStatusText(Agent->Status()));
        co_await Link.AgentStatusChangedAsync(Agent->Id, std::move(status), Agent->SessionId,
                                              Options.AnnounceDeadline);
      } catch (const platform::TimeoutError&) {
      }
      // Every queued chunk is in the buffer already, so the snapshot takes their place.
      const std::vector<PtyChunk> chunks = Agent->OutputBuffer.GetAll();
      std::size_t dropped = 0;
      for (const PtyChunk& chunk : Queue) dropped += chunk.Size();
      Queue.clear();
      Release(dropped);
      for (const PtyChunk& chunk : chunks) {
        if (Abandoned) co_return;
        if (!OnSession(session)) break;
        co_await Link.SendTerminalOutputAsync(Agent->Id, chunk);
      }
    } catch (...) {
      const auto error = std::current_exception();
      if (Cancelled.IsCancellationRequested() && platform::IsOperationCanceled(error)) throw;
      LogReRegisterFailed(Log, error, Agent->Id);
    }
    // Also after a server's refusal: live output goes on as before. A session gone meanwhile holds it on.
    AnnouncedSession = std::max(AnnouncedSession, session);
  }

  // The queued chunks from the front, up to MessageLimit, as one message: the cost of a send (a record, a
  // WebSocket frame, a write, the server's read and parse) is per message, so a busy agent's 4 KiB reads
  // would otherwise each pay it. Chunks read into the same block are joined in place; others are copied.
  PtyChunk TakeMessage() {
    const std::size_t limit = MessageLimit();
    PtyChunk message = std::move(Queue.front());
    Queue.pop_front();
    std::size_t size = message.Size();
    std::size_t count = 0;
    bool adjacent = true;
    for (auto it = Queue.begin(); it != Queue.end() && size + it->Size() <= limit; ++it) {
      adjacent = adjacent && (count == 0 ? message : *std::prev(it)).IsFollowedBy(*it);
      size += it->Size();
      ++count;
    }
    if (count == 0) return message;
    if (adjacent) {
      for (; count > 0; --count, Queue.pop_front()) message = message.JoinedWith(Queue.front());
      return message;
    }
    std::string bytes(message.Chars());
    bytes.reserve(size);
    for (; count > 0; --count, Queue.pop_front()) bytes += Queue.front().Chars();
    return PtyChunk::CopyOf(bytes);
  }

  // An agent whose output has ended is still active until its run is finalised (its exit awaited, its
  // status sent): a reconnect meanwhile re-announces it too, though its sender is gone.
  static asio::awaitable<void> LateReplaysAsync(std::shared_ptr<State> self) {
    std::exception_ptr cancelled;
    try {
      while (self->ReplayWanted && !self->Abandoned) {
        self->ReplayWanted = false;
        co_await self->ReplayAsync();
      }
    } catch (...) {
      cancelled = std::current_exception();
    }
    self->LateReplaying = false;
    if (cancelled) std::rethrow_exception(cancelled);
  }

  static asio::awaitable<void> SenderAsync(std::shared_ptr<State> self) {
    // Only the owner's cancellation (or an allocation failure) ends the loop early; the waiters are woken
    // either way.
    std::exception_ptr cancelled;
    try {
      while (!self->Abandoned) {
        if (self->ReplayWanted) {
          self->ReplayWanted = false;
          co_await self->ReplayAsync();
          continue;
        }
        if (self->Queue.empty()) {
          if (self->Closing) break;
          co_await self->Work.WaitAsync();
          continue;
        }
        const PtyChunk chunk = self->TakeMessage();
        co_await self->SendLiveAsync(chunk);
        self->Release(chunk.Size());
      }
    } catch (...) {
      cancelled = std::current_exception();
    }
    self->SenderEnded = true;
    self->CountBusy(false);
    self->Ended.NotifyAll();
    self->Room.NotifyAll();
    if (cancelled) std::rethrow_exception(cancelled);
  }
};

TerminalOutbox::TerminalOutbox(asio::any_io_executor loop, std::shared_ptr<AgentInstance> agent,
                               ServerConnection& link, platform::TaskGroup& tasks,
                               platform::logging::Logger logger, TerminalOutboxOptions options)
    : state_(std::make_shared<State>(loop, std::move(agent), link, tasks, std::move(logger), options)) {
  MORVANTEL_INVARIANT(options.LowWaterBytes <= options.HighWaterBytes &&
                      options.HighWaterBytes + kPtyReadChunkSize <= TerminalOutputBuffer::OutputBufferLimit);
  tasks.Spawn(State::SenderAsync(state_));
}

TerminalOutbox::~TerminalOutbox() {
  state_->Abandoned = true;
  state_->Work.Notify();
  state_->Room.NotifyAll();
}

asio::awaitable<void> TerminalOutbox::PushAsync(PtyChunk chunk, platform::CancellationToken cancel) {
  State& state = *state_;
  if (state.QueuedBytes >= state.Options.HighWaterBytes) {
    while (state.QueuedBytes > state.Options.LowWaterBytes && !state.SenderEnded)
      co_await state.Room.WaitAsync(cancel);
  }
  if (state.Closing || state.SenderEnded) co_return;
  state.Agent->OutputBuffer.Append(chunk);
  state.QueuedBytes += chunk.Size();
  state.CountBusy(state.QueuedBytes > 0);
  state.Queue.push_back(std::move(chunk));
  // A sender that waits sends it now, before the reader reads on: an echo is on the socket before the
  // loop looks at anything else.
  state.Work.Resume();
}

void TerminalOutbox::RequestReplay() {
  State& state = *state_;
  state.ReplayWanted = true;
  state.Work.Notify();
  if (state.SenderEnded && !state.Abandoned && !state.LateReplaying) {
    state.LateReplaying = true;
    state.Tasks.Spawn(State::LateReplaysAsync(state_));
  }
}

void TerminalOutbox::NoteAnnounced(std::uint64_t session) {
  state_->AnnouncedSession = std::max(state_->AnnouncedSession, session);
}

bool TerminalOutbox::Announced() const noexcept {
  return state_->OnSession(state_->AnnouncedSession);
}

asio::awaitable<void> TerminalOutbox::CloseAsync() {
  auto state = state_;
  state->Closing = true;
  state->Work.Notify();
  while (!state->SenderEnded) co_await state->Ended.WaitAsync();
}

std::size_t TerminalOutbox::QueuedBytes() const noexcept {
  return state_->QueuedBytes;
}

}  // namespace morvantel::daemon
