#include "Morvantel.Platform/Fs/WriteAll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "Morvantel.Platform/Fs/UniqueFd.h"
#include "Morvantel.Platform/Process/ProcStat.h"

namespace morvantel::platform::fs {
namespace {

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return bytes;
}

struct Pipe {
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read.reset(ends[0]);
    write.reset(ends[1]);
  }
  UniqueFd read;
  UniqueFd write;
};

// Whether the thread sleeps in the kernel (blocked in write on a full pipe, here).
bool IsSleeping(pid_t thread) {
  const auto stat = process::ReadProcStat(thread);
  return stat && stat->State == 'S';
}

TEST(WriteAll, InterruptedAndShortWritesStillDeliverEveryByteInOrder) {
  // Without SA_RESTART a signal ends a blocked write early: short after some bytes, EINTR before the first.
  struct sigaction interrupting {};
  interrupting.sa_handler = [](int) {};
  sigemptyset(&interrupting.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &interrupting, &previous), 0);

  Pipe pipe;
  const std::string bytes = Pattern(1024 * 1024);
  std::atomic<pid_t> writerId{0};
  WriteAllResult result;
  std::thread writer([&] {
    writerId = ::gettid();
    result = WriteAll(pipe.write.get(), bytes);
    pipe.write.reset();
  });
  // Nothing is read yet, so the pipe stays full: the first interrupted write returns short, every later one
  // has taken nothing and fails with EINTR.
  for (int signal = 0; signal < 4; ++signal) {
    for (int i = 0; i < 2000 && (writerId == 0 || !IsSleeping(writerId)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::pthread_kill(writer.native_handle(), SIGUSR1);
  }
  std::string received;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(pipe.read.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GE(n, 0);
    if (n == 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  writer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(result.Error, 0);
  EXPECT_EQ(result.Written, bytes.size());
  EXPECT_TRUE(received == bytes) << "received " << received.size() << " of " << bytes.size();
}

TEST(WriteAll, StopsAtAFailureAndSaysHowMuchWasWritten) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, O_NONBLOCK), 0);
  const int capacity = ::fcntl(pipe.write.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const auto full = WriteAll(pipe.write.get(), Pattern(static_cast<std::size_t>(capacity) + 1000));
  EXPECT_EQ(full.Error, EAGAIN);
  EXPECT_EQ(full.Written, static_cast<std::size_t>(capacity));

  const auto closed = WriteAll(-1, "x");
  EXPECT_EQ(closed.Error, EBADF);
  EXPECT_EQ(closed.Written, 0u);
  EXPECT_EQ(WriteAll(-1, "").Error, 0) << "nothing to write is no failure";
}

}  // namespace
}  // namespace morvantel::platform::fs
