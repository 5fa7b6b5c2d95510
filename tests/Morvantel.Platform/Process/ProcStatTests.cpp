/*
 * Tests how a process's stat line is parsed and read. ParseProcStat gets built lines whose command
 * name holds parentheses, spaces or fake fields. ReadProcStat reads a forked child that renamed
 * itself to such a name. Line puts a head (pid, name, state, parent, group, session) around fixed
 * middle and tail fields and a chosen start time, so each case changes only what it tests.
 */
#include "Morvantel.Platform/Process/ProcStat.h"

#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Morvantel.Platform/Fs/UniqueFd.h"

namespace morvantel::platform::process {
namespace {

// Fields 7 to 21 of a real line, between the session and the start time.
constexpr std::string_view kMiddle = " 34816 42 4194560 120 0 0 0 1 2 0 0 20 0 1 0";
// Fields after the start time.
constexpr std::string_view kTail = " 1234567 456 18446744073709551615 1 1 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";

// For example, Line("5 () S 1 5 5") gives that head, then kMiddle, a space, "123456" and kTail,
// which ends in a newline. So the start time is always the field right after kMiddle.
std::string Line(std::string_view head, std::string_view startTime = "123456") {
  return std::string(head) + std::string(kMiddle) + " " + std::string(startTime) + std::string(kTail);
}

TEST(ParseProcStat, CountsTheFieldsFromTheLastParenthesisWhateverTheNameHolds) {
  struct Case {
    std::string line;
    std::optional<ProcStat> expected;
  };
  // The nullopt cases are a line cut off before the start time, a name without parentheses, a
  // missing pid, a parent that is not a number, a doubled space, a negative start time and an
  // empty line.
  const Case cases[] = {
      {Line("42 (sh) S 1 42 40"), ProcStat{42, "sh", 'S', 1, 42, 40, 123456}},
      // A name may forge fields: "x) S 1 (y" would shift every field after it for a split at the first ")".
      {Line("7 (x) S 1 (y) R 3 7 7"), ProcStat{7, "x) S 1 (y", 'R', 3, 7, 7, 123456}},
      {Line("9 (a b)) Z 2 9 9"), ProcStat{9, "a b)", 'Z', 2, 9, 9, 123456}},
      {Line("5 () S 1 5 5"), ProcStat{5, "", 'S', 1, 5, 5, 123456}},
      {Line("7 (sh) S 1 7 7", "18446744073709551615"),
       ProcStat{7, "sh", 'S', 1, 7, 7, 18446744073709551615u}},
      {"12 (sh) S 1 12 12 34816 42", std::nullopt},
      {Line("12 sh S 1 12 12"), std::nullopt},
      {Line("(sh) S 1 12 12"), std::nullopt},
      {Line("12 (sh) S x 12 12"), std::nullopt},
      {Line("12 (sh) S  1 12 12"), std::nullopt},
      {Line("12 (sh) S 1 12 12", "-1"), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseProcStat(c.line);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.line;
    // Only a parsed line has fields to compare; the ASSERT above has already shown that the
    // failure was expected.
    if (!parsed) continue;
    EXPECT_EQ(parsed->Pid, c.expected->Pid) << c.line;
    EXPECT_EQ(parsed->Command, c.expected->Command) << c.line;
    EXPECT_EQ(parsed->State, c.expected->State) << c.line;
    EXPECT_EQ(parsed->ParentPid, c.expected->ParentPid) << c.line;
    EXPECT_EQ(parsed->ProcessGroup, c.expected->ProcessGroup) << c.line;
    EXPECT_EQ(parsed->Session, c.expected->Session) << c.line;
    EXPECT_EQ(parsed->StartTime, c.expected->StartTime) << c.line;
  }
}

TEST(ReadProcStat, ReadsARealProcessWhoseNameForgesFields) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  fs::UniqueFd readEnd(ready[0]);
  fs::UniqueFd writeEnd(ready[1]);
  const pid_t child = ::fork();
  // The child renames itself and then writes one byte. The parent reads that byte before
  // ReadProcStat, so the new name is already set when it is read.
  if (child == 0) {
    ::prctl(PR_SET_NAME, "x) S 1 (y", 0, 0, 0);
    [[maybe_unused]] const auto written = ::write(writeEnd.get(), "r", 1);
    for (;;) ::pause();
  }
  ASSERT_GT(child, 0);
  // Our copy of the write end is closed here. If the child dies before writing, read then returns
  // 0 and the ASSERT fails instead of blocking.
  writeEnd.reset();
  char byte = 0;
  ASSERT_EQ(::read(readEnd.get(), &byte, 1), 1);

  // Both stats are read before the child is killed. This process is running the test, so its own
  // state is R.
  const auto stat = ReadProcStat(child);
  const auto self = ReadProcStat(::getpid());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->Pid, child);
  EXPECT_EQ(stat->Command, "x) S 1 (y");
  EXPECT_EQ(stat->ParentPid, ::getpid());
  EXPECT_EQ(stat->ProcessGroup, ::getpgrp());
  EXPECT_EQ(stat->Session, ::getsid(0));
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->State, 'R');
  // The child was forked after this process started, so its start time cannot be smaller.
  EXPECT_GE(stat->StartTime, self->StartTime);
  // After waitpid the pid has no stat entry left, so reading it gives nullopt.
  EXPECT_FALSE(ReadProcStat(child).has_value()) << "reaped";
}

}  // namespace
}  // namespace morvantel::platform::process
