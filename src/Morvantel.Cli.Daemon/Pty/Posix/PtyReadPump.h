#pragma once
// Reads the output of the process's pseudo terminals on one thread of its own while they stream, ahead of
// the loop.
//
// Why a thread: on Linux a read of a terminal's master is the costliest step of the output path (the line
// discipline hands over at most 4 KiB per read, and every read wakes the kernel's flush worker and the
// writing program). Done on the loop, it and the rest of the path (the replay buffer, the encoding, the
// hub send) take turns on one core; here they overlap. Why only while they stream: a hop between threads
// costs a keystroke's echo more than the read it saves. So the loop reads a terminal itself until the
// output keeps coming, hands it to the pump, and gets it back once the output has paused. Every streaming
// terminal is so read on the pump, none on the loop beside it: a terminal the loop kept would be read at
// the loop's pace, with a share of its own unlike those on the pump (several times theirs on an idle loop, a
// fraction on a busy one).
//
// A pause, on either thread, is a wait for output of kHandBackAfter or more after a read found nothing.
// Never the time a thread took to come back to a terminal that had output: on a busy loop that is longer
// than a pause, and a streaming terminal judged by it would never be handed over.
//
// Turns, counted in one unit on both threads (kTurnBytes, a chunk costing at least kLeastChunkCost): the
// pump reads one terminal for a turn before it lets the others read, and the loop takes a turn of one
// terminal's chunks before it lets the rest of the loop run, so each terminal with output waiting gets a
// turn of about the same bytes in every round. A loop that waits hears of a turn's chunks together, at the
// turn's end (or its first empty read, or a full queue).
//
// One terminal's reads are in one of five states (Reader::State), and these are all the moves, each with
// its rule:
//   Loop -> Reading           HandOver: the loop read kStreamingBytes with no pause between (loop)
//   Reading -> Idle           a read found nothing (pump)
//   Idle -> Reading           a read brought output (pump)
//   Idle -> Loop              a pause: no output for kHandBackAfter (pump)
//   Reading, Idle -> Paused   kReadAhead queued and not taken (pump)
//   Paused -> Reading         the loop took the queue down to half of that (loop)
//   any -> Over               a read failed or the terminal was hung up (pump), or Stop (owner); final
// The loop reads only in Loop, the pump only in Reading and Idle, so exactly one of them reads at a time;
// what the pump queued is taken before the loop reads again, so the order holds.
//
// A terminal's read-ahead is bounded (kReadAhead): a full queue stops the reads until the loop has taken
// half of it, so a program whose output nobody takes blocks on its terminal, as on a slow one, and nothing
// is lost.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Morvantel.Cli.Daemon/Pty/PtyChunk.h"
#include "Morvantel.Cli.Daemon/Pty/PtyChunkArena.h"

namespace morvantel::daemon {

class PtyReadPump {
 public:
  // Output read but not yet taken, per terminal, before the pump's reads pause.
  static constexpr std::size_t kReadAhead = 64 * 1024;
  // Silence on a terminal the pump reads before the loop reads it again.
  static constexpr std::chrono::milliseconds kHandBackAfter{5};
  // A terminal's turn, on either thread: the bytes it may read (the pump) or hand out (the loop) back to back
  // before the others have theirs. A chunk costs at least kLeastChunkCost of it, so a run of tiny chunks
  // ends a turn too.
  static constexpr std::size_t kTurnBytes = 16 * 1024;
  static constexpr std::size_t kLeastChunkCost = 1024;
  static constexpr std::size_t TurnCost(std::size_t chunk) noexcept {
    return chunk > kLeastChunkCost ? chunk : kLeastChunkCost;
  }
  // Output the loop reads with no pause between, after which the pump takes the reads over.
  static constexpr std::size_t kStreamingBytes = 16 * 1024;

  // One terminal's reads as the loop sees them. Thread-safe.
  class Reader : public std::enable_shared_from_this<Reader> {
   public:
    struct Taken {
      std::optional<PtyChunk> Chunk;
      // Nothing is queued and the pump does not hold the terminal: the loop reads it itself.
      bool LoopReads = false;
      // The pump's reads are over (the terminal was hung up, or a read failed).
      bool Ended = false;
      // The pump's last read found nothing, and nothing was read since.
      bool Idle = false;
    };

    // The oldest chunk the pump read and the loop has not taken, with the reads' state.
    Taken Take();
    // What wakes a loop that waits: news (a turn's chunks, a full queue, the end, the hand-back), or news and
    // an empty read as well (a drain ends on one).
    enum class WakeOn { News, NewsOrEmptyRead };
    // When nothing changed since a Take that found nothing while the pump holds the terminal (and, for
    // NewsOrEmptyRead, its last read was not empty): `wake` is called once on the next change `on` names,
    // from the pump's thread, and must only post. Otherwise false, and the caller takes again.
    bool Arm(std::function<void()> wake, WakeOn on);
    // Forgets a wake that Arm left.
    void CancelWake();
    // The loop stops reading the terminal and the pump starts. Call only between the loop's own reads.
    void HandOver();
    // Ends the pump's reads and closes its descriptor. Once it returns no wake is called any more; the
    // descriptor is closed when the returned awaitable completes (on the caller's executor).
    boost::asio::awaitable<void> StopAsync();
    // The same without waiting for the close (for destructors).
    void Stop();

   private:
    friend class PtyReadPump;
    // See the header's first lines.
    enum class State { Loop, Reading, Idle, Paused, Over };

    explicit Reader(boost::asio::io_context& pump);
    boost::asio::awaitable<void> RunAsync(std::shared_ptr<Reader> self);
    // Reads until the terminal is handed back, stopped or ended; false once the reads are over for good.
    boost::asio::awaitable<bool> PumpAsync();
    // What a wait for output after an empty read found.
    enum class Readiness { Readable, QuietForHandBack, Over };
    // Waits until the terminal is readable, kHandBackAfter has passed, or the reads are over.
    boost::asio::awaitable<Readiness> WaitReadableAsync();
    // No more reads and no more wakes; false when they were over already.
    bool MarkStopped();
    void StopOnPump();
    void CloseOnPump();
    static boost::asio::awaitable<void> StopOnPumpAsync(std::shared_ptr<Reader> self);
    // These three with the lock held. Over stays.
    void MoveTo(State next);
    bool PumpHolds() const noexcept {
      return state_ == State::Reading || state_ == State::Idle || state_ == State::Paused;
    }
    void Signal();

    std::mutex mutex_;  // guards the members up to the pump's own ones
    std::deque<PtyChunk> queue_;
    std::size_t queued_ = 0;
    State state_ = State::Loop;
    std::function<void()> wake_;
    WakeOn wakeOn_ = WakeOn::News;

    // The pump's thread only (fd_ is set before the pump starts).
    boost::asio::io_context& pump_;
    // The pump's copy of the master; owned by descriptor_ while the pump reads, else by this.
    int fd_ = -1;
    boost::asio::posix::stream_descriptor descriptor_;
    // Cancelled to make the pump look at the state again (the terminal handed over, room in the queue).
    boost::asio::steady_timer nudge_;
    boost::asio::steady_timer quiet_;
    std::uint64_t quietRound_ = 0;
    PtyChunkArena arena_;
  };

  // The process's pump, started by the first caller and ended when the last holder lets go.
  static std::shared_ptr<PtyReadPump> Acquire();

  PtyReadPump();
  ~PtyReadPump();
  PtyReadPump(const PtyReadPump&) = delete;
  PtyReadPump& operator=(const PtyReadPump&) = delete;

  // A reader for a copy of `masterFd` (which must be non-blocking; the caller keeps and reads its own
  // descriptor until it hands the terminal over). Throws std::system_error when the copy fails.
  std::shared_ptr<Reader> Start(int masterFd);

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace morvantel::daemon
