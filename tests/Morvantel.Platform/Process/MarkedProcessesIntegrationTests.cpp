#include "Morvantel.Platform/Process/MarkedProcesses.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Support/ChildProcess.h"
#include "Support/ShellCommand.h"
#include "Support/TempDir.h"

namespace morvantel::platform::process {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Read in /proc: a process that exists and is not a zombie.
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return false;
  return line.size() > line.rfind(')') + 2 && line[line.rfind(')') + 2] != 'Z';
}

pid_t PidIn(const stdfs::path& file) {
  pid_t pid = 0;
  testing::PollUntil([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid);
  });
  return pid;
}

TEST(KillMarkedProcesses, EndsWhatCarriesEveryMarkWithItsDescendantsWhereverItIsAndNothingWithSomeMarks) {
  testing::TempDir dir;
  // Marks of this test alone.
  const std::string a = "MORVANTEL_TEST_MARK_A=" + std::to_string(::getpid());
  const std::string b = "MORVANTEL_TEST_MARK_B=" + std::to_string(::getpid()) + "-b";
  const std::string at = "cd '" + dir.Path().string() + "' && ";
  // Left behind as a dead parent leaves them, re-parented away from this process: a marked process, a
  // marked child of it and one that dropped the marks from its environment, and a process with one mark.
  testing::ShellOutput(
      at + "env " + a + " " + b +
      " setsid sh -c 'sleep 300 & echo $! > marked; env -u MORVANTEL_TEST_MARK_A -u MORVANTEL_TEST_MARK_B "
      "sh -c \"sleep 300 & echo \\$! > cleared; wait\" & wait' </dev/null >/dev/null 2>&1 &");
  testing::ShellOutput(at + "env " + a +
                       " setsid sh -c 'echo $$ > half; exec sleep 300' </dev/null >/dev/null 2>&1 &");
  const pid_t marked = PidIn(dir / "marked");
  const pid_t cleared = PidIn(dir / "cleared");
  const pid_t half = PidIn(dir / "half");
  for (const pid_t pid : {marked, cleared, half}) ASSERT_TRUE(Running(pid)) << pid;
  ASSERT_TRUE(testing::PollUntil([&] {
    std::ifstream environ("/proc/" + std::to_string(half) + "/environ");
    return std::string(std::istreambuf_iterator<char>(environ), {}).find(a) != std::string::npos;
  }));

  const auto found = FindMarkedProcesses({a, b});
  const auto has = [&](pid_t pid) {
    return std::any_of(found.begin(), found.end(), [&](const ProcStat& p) { return p.Pid == pid; });
  };
  EXPECT_TRUE(has(marked));
  EXPECT_TRUE(has(cleared));
  EXPECT_FALSE(has(half));
  EXPECT_TRUE(FindMarkedProcesses({}).empty());

  // The two shells, the sleeps under them.
  EXPECT_EQ(KillMarkedProcesses({a, b}, 5s), 4u);
  EXPECT_FALSE(Running(marked));
  EXPECT_FALSE(Running(cleared));
  EXPECT_TRUE(Running(half));
  // Many sets in one search, each counted for itself.
  const std::vector<std::vector<std::string>> sets{{b}, {a, "MORVANTEL_TEST_MARK_C=none"}, {a}, {}};
  EXPECT_EQ(KillMarkedProcesses(sets, 5s), (std::vector<std::size_t>{0, 0, 1, 0}));
  EXPECT_FALSE(Running(half));
}

}  // namespace
}  // namespace morvantel::platform::process
