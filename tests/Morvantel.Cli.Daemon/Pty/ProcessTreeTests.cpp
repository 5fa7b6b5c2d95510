#include "Morvantel.Cli.Daemon/Pty/Posix/ProcessTree.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

namespace morvantel::daemon {
namespace {

std::vector<pid_t> Pids(const std::vector<ProcessEntry>& entries) {
  std::vector<pid_t> pids;
  for (const auto& e : entries) pids.push_back(e.Pid);
  return pids;
}

TEST(FindDescendants, FollowsParentLinksToEveryDepthAndNothingElse) {
  // 10 -> 11 -> 13 -> 14, 10 -> 12; 20 -> 21 is another tree; 30 claims itself as parent.
  const std::vector<ProcessEntry> processes = {{14, 13, 0}, {11, 10, 0}, {12, 10, 0}, {13, 11, 0},
                                               {21, 20, 0}, {10, 1, 0},  {30, 30, 0}};
  auto found = Pids(FindDescendants(10, processes));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<pid_t>{11, 12, 13, 14}));
  EXPECT_TRUE(FindDescendants(14, processes).empty());
  EXPECT_EQ(Pids(FindDescendants(30, processes)), std::vector<pid_t>{});
}

TEST(ListProcesses, ReadsThisProcessWithItsParentAndStartTime) {
  const auto processes = ListProcesses();
  auto self = std::find_if(processes.begin(), processes.end(), [](auto& e) { return e.Pid == ::getpid(); });
  ASSERT_NE(self, processes.end());
  EXPECT_EQ(self->ParentPid, ::getppid());
  EXPECT_GT(self->StartTime, 0u);
}

}  // namespace
}  // namespace morvantel::daemon
