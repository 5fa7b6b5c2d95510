#pragma once
// One agent's terminal stream to the server: the output reader pushes each chunk here, and one sender per
// agent hands the chunks to the hub link in order, one message at a time (the chunks queued meanwhile
// together in the next one).
//
// Bounded in bytes, and the producer waits when it is full: once HighWaterBytes are queued (the message
// being written included), PushAsync suspends until the queue is down to LowWaterBytes. The reader then
// stops reading the pty, so the agent blocks on its terminal as it would on a slow one; nothing is dropped
// while the link is up. Because each agent's sender has at most one message in the hub link's queue, a
// flooding agent adds at most one message of delay to everyone else's (keystroke echoes, pings,
// completions), and memory stays at about HighWaterBytes per agent whatever the link's speed.
//
// Live output goes only on the hub session the agent was announced on (by its launch, NoteAnnounced, or by
// a replay). While the link is down, or up again on a new session that has not had this agent's replay yet,
// each chunk is given up for the live stream; it is still in the replay buffer, which RequestReplay sends
// after the daemon is registered again. So no byte reaches one session twice. A replay re-announces the agent
// (AgentRegistered, then its current status), then sends its whole replay buffer in order, and only then
// goes on with live output (a server that leaves the announcement unanswered holds it up only until the
// AnnounceDeadline): the chunks queued meanwhile are in the buffer already (PushAsync appends and
// queues in one step) and are not sent twice. Each agent replays in its own sender, so one agent's replay
// never holds up another's live output.
//
// The agents share the link in turns. Each sender has at most one message in the hub link's queue, which
// writes in order, so every agent with output waiting has one message in each round of the link, whatever
// its rate. When many have output waiting at once (counted in the TerminalLinkShare the outboxes of one link
// hold), the link and not the agents is the limit, and each message is made smaller (RoundBytes divided
// among them), so that a round, and with it the longest silence of a flooding agent, stays short.
//
// An agent that was quiet (nothing sent for PromptAfterIdle) does not wait for that round: its messages go
// in the hub link's Prompt lane, ahead of the flooding agents' (a keystroke's echo, its carriage return
// after it), for as long as each takes all the output it has waiting. Once output is left waiting behind a
// message, the agent floods and its messages go in the stream's lane as everyone's, until it is quiet
// again. It has one message in the link at a time, so its bytes stay in order. A flooding agent is never
// quiet, so it cannot take that lane.
//
// Lives on `loop`: PushAsync, RequestReplay, CloseAsync and the destructor there only. The sender, and a
// replay asked for after it ended, run in the owner's task group and use the hub link: the owner cancels and
// awaits that group before the link is disposed (a cancelled sender ends as after a close, without sending
// what is queued).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "Morvantel.Cli.Daemon/Agents/AgentInstance.h"
#include "Morvantel.Cli.Daemon/Hub/ServerConnection.h"
#include "Morvantel.Cli.Daemon/Pty/PtyChunk.h"
#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Async/TaskGroup.h"
#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::daemon {

// What the outboxes of one hub link share: how many of them have output queued or in flight. On the loop.
struct TerminalLinkShare {
  std::size_t Busy = 0;
};

struct TerminalOutboxOptions {
  // Raw terminal bytes queued (the message in flight included) at which PushAsync starts to wait ...
  std::size_t HighWaterBytes = 256 * 1024;
  // ... and the level it waits for: a producer that wakes finds room for many chunks, not one.
  std::size_t LowWaterBytes = 64 * 1024;
  // Queued chunks are sent together up to this many raw bytes per message. It bounds the delay one flooding
  // agent adds to everyone else's messages, as the in-flight message is at most this large. 16 KiB makes a
  // message of about 22 KB, within the 32 KB a SignalR server accepts by default.
  std::size_t MessageBytes = 16 * 1024;
  // How long a replay waits for the server to answer its AgentRegistered, and then its status, before it
  // goes on with the buffer and the live output (the hub link logs a warning); none: as long as it takes.
  std::optional<std::chrono::milliseconds> AnnounceDeadline{};
  // Raw bytes of one round of the link among the outboxes with output waiting: with n of them, a message
  // holds at most RoundBytes / n (but at least one read of the terminal, kPtyReadChunkSize, and at most
  // MessageBytes). 128 KiB is about 35 ms of a 5 MB/s link.
  std::size_t RoundBytes = 128 * 1024;
  // Shared by the outboxes of one link; none: this outbox counts only itself.
  std::shared_ptr<TerminalLinkShare> Share{};
  // How long the sender must have sent nothing for its next message to go ahead of the terminal stream.
  std::chrono::milliseconds PromptAfterIdle{20};
};

class TerminalOutbox {
 public:
  // `logger` is the orchestrator's: a failed re-announcement is its LogReRegisterFailed. HighWaterBytes plus
  // one chunk must fit in the replay buffer (a replay relies on every queued chunk being in it). `tasks`, on
  // `loop`, must outlive the outbox.
  TerminalOutbox(boost::asio::any_io_executor loop, std::shared_ptr<AgentInstance> agent,
                 ServerConnection& link, platform::TaskGroup& tasks, platform::logging::Logger logger,
                 TerminalOutboxOptions options = {});
  // Ends the sender: what is still queued is not sent.
  ~TerminalOutbox();
  TerminalOutbox(const TerminalOutbox&) = delete;
  TerminalOutbox& operator=(const TerminalOutbox&) = delete;

  // Waits while the queue is full, then appends `chunk` to the agent's replay buffer and queues it for the
  // server, in one step (the reader must not append it itself). Throws OperationCanceledError when `cancel`
  // fires (or the coroutine is cancelled) while it waits; the chunk is then neither buffered nor queued.
  // After CloseAsync the chunk is dropped.
  boost::asio::awaitable<void> PushAsync(PtyChunk chunk, platform::CancellationToken cancel = {});

  // Re-announces the agent and replays its buffer before any further live output, in the background; does
  // nothing for an agent that is no longer active when its sender comes to it. Returns at once. A failure is
  // logged as LogReRegisterFailed and ends that replay; live output goes on afterwards. After CloseAsync
  // (the output ended, the run not yet finalised) the replay still runs, on its own.
  void RequestReplay();

  // The agent's launch announced it on hub session `session` (HubConnection::SessionNumber, read before the
  // AgentRegistered went out): its live output goes there. A later session than the one noted stays held
  // until its replay.
  void NoteAnnounced(std::uint64_t session);
  // Whether live output goes out now: the link is up on the session the agent was last announced on.
  bool Announced() const noexcept;

  // Sends what is queued (a pending replay first), then ends the sender; later pushes are dropped. Completes
  // when the sender has ended, so the agent's last output goes out before what the caller sends next (its
  // final status). Idempotent.
  boost::asio::awaitable<void> CloseAsync();

  // Bytes queued and in flight.
  std::size_t QueuedBytes() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace morvantel::daemon
