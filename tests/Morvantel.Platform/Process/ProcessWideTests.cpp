/*
 * Tests the process-wide settings: ignoring SIGPIPE, and marking one descriptor or all of them
 * close-on-exec. The results are checked through fcntl flags and through a forked shell that looks
 * in /proc/self/fd. Marking a closed descriptor must throw.
 */
#include "Morvantel.Platform/Process/ProcessWide.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Fs/UniqueFd.h"

namespace morvantel::platform::process {
namespace {

bool HasCloseOnExec(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// Whether a freshly executed program still has descriptor `fd` open.
bool ChildInherits(int fd) {
  // test is built into sh, so /proc/self is the exec'd shell itself. It exits 0 when the
  // descriptor exists there. 127 comes only from a failed execl, which the EXPECT_NE catches.
  const std::string script = "test -e /proc/self/fd/" + std::to_string(fd);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 127);
  return WEXITSTATUS(status) == 0;
}

TEST(ProcessWide, IgnoringSigpipeTurnsAWriteToAClosedPipeIntoEpipe) {
  IgnoreSigpipe();
  IgnoreSigpipe();  // idempotent
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  fs::UniqueFd writeEnd(ends[1]);
  ::close(ends[0]);
  // errno is cleared first, so EPIPE can only come from this write. With SIGPIPE ignored, the
  // write returns -1 instead of killing the test process.
  errno = 0;
  EXPECT_EQ(::write(writeEnd.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST(ProcessWide, MarkedDescriptorsAreNotInheritedByChildren) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);  // deliberately without O_CLOEXEC, as a careless library would
  fs::UniqueFd readEnd(ends[0]);
  fs::UniqueFd writeEnd(ends[1]);
  fs::UniqueFd file(::open("/dev/null", O_RDONLY));
  ASSERT_FALSE(HasCloseOnExec(readEnd.get()));
  EXPECT_TRUE(ChildInherits(file.get())) << "the check itself sees an inherited descriptor";

  SetCloseOnExec(readEnd.get());
  EXPECT_TRUE(HasCloseOnExec(readEnd.get()));
  EXPECT_FALSE(HasCloseOnExec(writeEnd.get()));

  // Descriptor 0's flags are saved before marking, so the later check can show that 0 to 2 were
  // left unchanged.
  const int stdinFlags = ::fcntl(0, F_GETFD);
  EXPECT_GE(MarkAllDescriptorsCloseOnExec(), 3);
  EXPECT_TRUE(HasCloseOnExec(writeEnd.get()));
  EXPECT_TRUE(HasCloseOnExec(file.get()));
  EXPECT_EQ(::fcntl(0, F_GETFD), stdinFlags) << "0 to 2 stay as they are";
  EXPECT_FALSE(ChildInherits(file.get()));
  EXPECT_FALSE(ChildInherits(writeEnd.get()));
}

TEST(ProcessWide, MarkingAClosedDescriptorThrows) {
  fs::UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int closed = file.get();
  file.reset();
  // After reset, the number names a closed descriptor. Like -1, it makes SetCloseOnExec throw
  // IoError.
  EXPECT_THROW(SetCloseOnExec(closed), IoError);
  EXPECT_THROW(SetCloseOnExec(-1), IoError);
}

}  // namespace
}  // namespace morvantel::platform::process
