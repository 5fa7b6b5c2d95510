#include "Morvantel.Cli.Daemon/Pty/Posix/PtyReadPump.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Morvantel.Cli.Daemon/Pty/PtyOptions.h"

namespace morvantel::daemon {

namespace {

namespace asio = boost::asio;

}  // namespace

PtyReadPump::Reader::Reader(asio::io_context& pump)
    : pump_(pump), descriptor_(pump), nudge_(pump), quiet_(pump) {}

void PtyReadPump::Reader::MoveTo(State next) {
  // A stop may have come since the pump last looked.
  if (state_ != State::Over) state_ = next;
}

void PtyReadPump::Reader::Signal() {
  // Called with the lock held, so no wake reaches a loop that Stop has already left.
  if (wake_) std::exchange(wake_, nullptr)();
}

PtyReadPump::Reader::Taken PtyReadPump::Reader::Take() {
  Taken taken;
  bool resume = false;
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      taken.Chunk = std::move(queue_.front());
      queue_.pop_front();
      queued_ -= taken.Chunk->Size();
      // Half the read-ahead taken before the reads go on, so a steady flow does not wake the pump per chunk.
      if (state_ == State::Paused && queued_ <= kReadAhead / 2) {
        state_ = State::Reading;
        resume = true;
      }
    }
    taken.LoopReads = !taken.Chunk && state_ == State::Loop;
    taken.Ended = state_ == State::Over;
    taken.Idle = state_ == State::Idle;
  }
  if (resume) asio::post(pump_, [self = shared_from_this()] { self->nudge_.cancel(); });
  return taken;
}

bool PtyReadPump::Reader::Arm(std::function<void()> wake, WakeOn on) {
  std::lock_guard lock(mutex_);
  if (!queue_.empty() || !PumpHolds() || (on == WakeOn::NewsOrEmptyRead && state_ == State::Idle))
    return false;
  wake_ = std::move(wake);
  wakeOn_ = on;
  return true;
}

void PtyReadPump::Reader::CancelWake() {
  std::lock_guard lock(mutex_);
  wake_ = nullptr;
}

void PtyReadPump::Reader::HandOver() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Loop) return;
    state_ = State::Reading;
  }
  asio::post(pump_, [self = shared_from_this()] { self->nudge_.cancel(); });
}

bool PtyReadPump::Reader::MarkStopped() {
  std::lock_guard lock(mutex_);
  const bool already = state_ == State::Over;
  state_ = State::Over;
  wake_ = nullptr;
  return !already;
}

void PtyReadPump::Reader::Stop() {
  if (MarkStopped()) asio::post(pump_, [self = shared_from_this()] { self->StopOnPump(); });
}

asio::awaitable<void> PtyReadPump::Reader::StopAsync() {
  MarkStopped();
  // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
  auto stop = StopOnPumpAsync(shared_from_this());
  co_await asio::co_spawn(pump_, std::move(stop), asio::use_awaitable);
}

asio::awaitable<void> PtyReadPump::Reader::StopOnPumpAsync(std::shared_ptr<Reader> self) {
  self->StopOnPump();
  co_return;
}

void PtyReadPump::Reader::StopOnPump() {
  CloseOnPump();
  nudge_.cancel();
  quiet_.cancel();
}

void PtyReadPump::Reader::CloseOnPump() {
  boost::system::error_code ignored;
  if (descriptor_.is_open()) {
    descriptor_.close(ignored);
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
}

asio::awaitable<void> PtyReadPump::Reader::RunAsync(std::shared_ptr<Reader> self) {
  try {
    for (;;) {
      bool pumpHolds = false;
      {
        std::lock_guard lock(mutex_);
        if (state_ == State::Over) break;
        pumpHolds = PumpHolds();
      }
      if (!pumpHolds) {
        nudge_.expires_at(asio::steady_timer::time_point::max());
        (void)co_await nudge_.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      // Registered with the pump only while it reads: a terminal the loop reads must not wake the pump too.
      boost::system::error_code error;
      descriptor_.assign(fd_, error);
      if (error) throw std::system_error(error);
      const bool handedBack = co_await PumpAsync();
      if (!handedBack) break;
      descriptor_.release();
    }
  } catch (...) {
    // Reads that cannot go on end the output rather than leave the loop waiting for more.
    std::lock_guard lock(mutex_);
    state_ = State::Over;
    Signal();
  }
  CloseOnPump();
  (void)self;
}

asio::awaitable<bool> PtyReadPump::Reader::PumpAsync() {
  std::size_t turn = 0;
  for (;;) {
    bool pause = false;
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::Over) co_return false;
      if (queued_ >= kReadAhead) state_ = State::Paused;
      pause = state_ == State::Paused;
      if (pause) Signal();
    }
    if (pause) {
      nudge_.expires_at(asio::steady_timer::time_point::max());
      (void)co_await nudge_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    const auto room = arena_.Reserve(kPtyReadChunkSize);
    const ssize_t n = ::read(descriptor_.native_handle(), room.data(), room.size());
    if (n > 0) {
      PtyChunk chunk = arena_.Commit(static_cast<std::size_t>(n));
      {
        std::lock_guard lock(mutex_);
        queued_ += chunk.Size();
        queue_.push_back(std::move(chunk));
        MoveTo(State::Reading);
      }
      if ((turn += TurnCost(static_cast<std::size_t>(n))) >= kTurnBytes) {
        turn = 0;
        {
          // A loop that waits hears of a turn's chunks together, then encodes and sends them beside the
          // next turns: a wake for each chunk cost the pump a hop between the threads per read.
          std::lock_guard lock(mutex_);
          Signal();
        }
        co_await asio::post(pump_, asio::use_awaitable);
      }
      continue;
    }
    const int error = n < 0 ? errno : 0;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      turn = 0;
      {
        std::lock_guard lock(mutex_);
        MoveTo(State::Idle);
        if (wakeOn_ == WakeOn::NewsOrEmptyRead || !queue_.empty()) Signal();
      }
      const Readiness readiness = co_await WaitReadableAsync();
      if (readiness == Readiness::Over) co_return false;
      if (readiness == Readiness::Readable) continue;
      // The output paused: the loop reads again, after what is queued.
      std::lock_guard lock(mutex_);
      MoveTo(State::Loop);
      Signal();
      co_return true;
    }
    // Linux reports EIO, not 0, once the terminal was hung up or its last holder closed it, after every byte
    // written before has been read. Any other error ends the output too.
    std::lock_guard lock(mutex_);
    state_ = State::Over;
    Signal();
    co_return false;
  }
}

asio::awaitable<PtyReadPump::Reader::Readiness> PtyReadPump::Reader::WaitReadableAsync() {
  // A round's timer may fire after its wait has ended; the round number keeps it from cancelling a later one.
  const std::uint64_t round = ++quietRound_;
  quiet_.expires_after(kHandBackAfter);
  quiet_.async_wait([this, round](const boost::system::error_code& error) {
    if (error || round != quietRound_) return;
    boost::system::error_code ignored;
    descriptor_.cancel(ignored);
  });
  auto [error] = co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
  ++quietRound_;
  quiet_.cancel();
  if (!error) co_return Readiness::Readable;
  std::lock_guard lock(mutex_);
  if (state_ == State::Over) co_return Readiness::Over;
  // Only the quiet timer cancels the wait (a stop closes the descriptor, but only once the reads are over).
  if (error == asio::error::operation_aborted) co_return Readiness::QuietForHandBack;
  // The descriptor failed: the reads are over.
  state_ = State::Over;
  Signal();
  co_return Readiness::Over;
}

std::shared_ptr<PtyReadPump> PtyReadPump::Acquire() {
  static std::mutex mutex;
  static std::weak_ptr<PtyReadPump> current;
  std::lock_guard lock(mutex);
  if (auto pump = current.lock()) return pump;
  auto pump = std::make_shared<PtyReadPump>();
  current = pump;
  return pump;
}

PtyReadPump::PtyReadPump() : work_(io_.get_executor()) {
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "pty-reader");
    // The pump's handlers do not throw; one that did would end the reads of every terminal, so it is
    // caught and the pump runs on.
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
      }
    }
  });
}

PtyReadPump::~PtyReadPump() {
  // Every reader was stopped by its owner before the last holder let go: their stops run, their reads end,
  // and the thread runs out of work. Stopping the context instead would destroy their waits mid-flight.
  work_.reset();
  thread_.join();
}

std::shared_ptr<PtyReadPump::Reader> PtyReadPump::Start(int masterFd) {
  const int copy = ::fcntl(masterFd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) throw std::system_error(errno, std::system_category(), "copying the terminal descriptor");
  std::shared_ptr<Reader> reader(new Reader(io_));
  reader->fd_ = copy;
  asio::co_spawn(io_, reader->RunAsync(reader), asio::detached);
  return reader;
}

}  // namespace morvantel::daemon
