#include "Morvantel.Platform/Process/OrphanReaper.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "Morvantel.Platform/Core/IoErrors.h"
#include "Morvantel.Platform/Process/ChildProcess.h"

namespace morvantel::platform::process {

namespace {

// Written by the handler, read on the loop. Opened once and never closed, so a handler running on another
// thread while the reaper goes can never write into a descriptor that reused the number.
std::atomic<int> wakeFd{-1};

void OnChildSignal(int) {
  const int saved = errno;
  const int fd = wakeFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
  }
  errno = saved;
}

int WakeDescriptor() {
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) ThrowIoError("Cannot make the reaper's event descriptor", errno);
  wakeFd.store(fd, std::memory_order_relaxed);
  return fd;
}

}  // namespace

struct OrphanReaper::State : std::enable_shared_from_this<State> {
  explicit State(asio::any_io_executor loop) : wake(std::move(loop)) {}

  void Watch() {
    wake.async_wait(asio::posix::descriptor_base::wait_read,
                    [self = shared_from_this()](const boost::system::error_code& error) {
                      if (error) return;  // the reaper went
                      std::uint64_t count = 0;
                      while (::read(self->wake.native_handle(), &count, sizeof count) < 0 && errno == EINTR) {
                      }
                      ReapAdoptedChildren();
                      try {
                        self->Watch();
                      } catch (...) {
                        // Out of memory: the shutdown's sweep still ends what is left.
                      }
                    });
  }

  asio::posix::stream_descriptor wake;
};

OrphanReaper::OrphanReaper(asio::any_io_executor loop) {
  const int fd = WakeDescriptor();
  state_ = std::make_shared<State>(loop);
  // A descriptor of its own for the loop: the handler's stays open for good.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) ThrowIoError("Cannot copy the reaper's event descriptor", errno);
  boost::system::error_code error;
  state_->wake.assign(copy, error);
  if (error) {
    ::close(copy);
    throw IoError("Cannot watch the reaper's event descriptor: " + error.message());
  }
  struct sigaction action {};
  action.sa_handler = OnChildSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART: a child's end must not make a blocking call of another thread fail with EINTR.
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  if (::sigaction(SIGCHLD, &action, nullptr) != 0) ThrowIoError("Cannot handle SIGCHLD", errno);
  state_->Watch();
  // What was adopted and ended before the handler was there.
  ReapAdoptedChildren();
}

OrphanReaper::~OrphanReaper() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGCHLD, &action, nullptr);
  boost::system::error_code ignored;
  state_->wake.close(ignored);
}

asio::awaitable<void> OrphanReaper::EndAdoptedAsync(ProcessTreeKiller& killer,
                                                    std::chrono::milliseconds limit) {
  co_await KillAdoptedChildrenAsync(killer, limit);
}

}  // namespace morvantel::platform::process
