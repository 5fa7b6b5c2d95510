/*
 * Checks how UniqueFd owns a POSIX descriptor. A default one holds -1 and is false. The destructor
 * and reset close what is held, and a move hands the descriptor over and empties the source.
 * release gives the number back without closing it.
 */
#include "Morvantel.Platform/Fs/UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace morvantel::platform::fs {
namespace {

// fcntl with F_GETFD fails with EBADF only for a number that is not open, so any other outcome
// counts as open.
bool IsOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

int OpenDevNull() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueFd, OwnsClosesAndHandsOverItsDescriptor) {
  const UniqueFd none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get(), -1);

  int raw = -1;
  {
    UniqueFd fd(OpenDevNull());
    raw = fd.get();
    ASSERT_TRUE(fd);
    EXPECT_TRUE(IsOpen(raw));
  }
  // This check comes before any new open, which could reuse the same number.
  EXPECT_FALSE(IsOpen(raw)) << "the destructor closes";

  UniqueFd first(OpenDevNull());
  const int firstRaw = first.get();
  UniqueFd moved(std::move(first));
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): a moved-from UniqueFd is empty
  EXPECT_EQ(moved.get(), firstRaw);

  UniqueFd other(OpenDevNull());
  const int otherRaw = other.get();
  moved = std::move(other);  // closes what `moved` held
  EXPECT_FALSE(IsOpen(firstRaw));
  EXPECT_EQ(moved.get(), otherRaw);
  // Self-move assignment must not close the held descriptor.
  moved = std::move(moved);  // self-move keeps it
  EXPECT_TRUE(IsOpen(otherRaw));

  const int released = moved.release();
  EXPECT_FALSE(moved);
  EXPECT_TRUE(IsOpen(released)) << "release does not close";
  moved.reset(released);
  EXPECT_EQ(moved.get(), released);
  moved.reset();
  EXPECT_FALSE(IsOpen(released));
  EXPECT_FALSE(moved);
}

}  // namespace
}  // namespace morvantel::platform::fs
