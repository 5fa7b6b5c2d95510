/*
 * Checks FindDescendants on a hand-built list of parent links, with one root or several. Also
 * checks ListProcesses against this very process.
 */
#include "Morvantel.Platform/Process/ProcessTree.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

namespace morvantel::platform::process {
namespace {

ProcStat Entry(pid_t pid, pid_t parent) {
  ProcStat entry;
  entry.Pid = pid;
  entry.ParentPid = parent;
  return entry;
}

std::vector<pid_t> Pids(const std::vector<ProcStat>& entries) {
  std::vector<pid_t> pids;
  for (const auto& e : entries) pids.push_back(e.Pid);
  return pids;
}

TEST(FindDescendants, FollowsParentLinksToEveryDepthAndNothingElse) {
  // 10 -> 11 -> 13 -> 14, 10 -> 12; 20 -> 21 is another tree; 30 claims itself as parent.
  const std::vector<ProcStat> processes = {Entry(14, 13), Entry(11, 10), Entry(12, 10), Entry(13, 11),
                                           Entry(21, 20), Entry(10, 1),  Entry(30, 30)};
  // The entries are out of order, with 14 listed before its parent 13, so the walk cannot assume
  // parents come first. Sorting makes the order of results irrelevant.
  auto found = Pids(FindDescendants(10, processes));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<pid_t>{11, 12, 13, 14}));
  EXPECT_TRUE(FindDescendants(14, processes).empty());
  // 30 names itself as its parent, yet it is not returned as its own descendant, and the walk
  // still ends.
  EXPECT_EQ(Pids(FindDescendants(30, processes)), std::vector<pid_t>{});
  // Several roots at once: each process once, no root among them, though 13 descends from 11.
  const std::vector<pid_t> roots = {11, 13, 20};
  found = Pids(FindDescendants(roots, processes));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<pid_t>{14, 21}));
}

TEST(ListProcesses, ReadsThisProcessWithItsParentAndStartTime) {
  const auto processes = ListProcesses();
  auto self = std::find_if(processes.begin(), processes.end(), [](auto& e) { return e.Pid == ::getpid(); });
  ASSERT_NE(self, processes.end());
  EXPECT_EQ(self->ParentPid, ::getppid());
  EXPECT_GT(self->StartTime, 0u);
}

}  // namespace
}  // namespace morvantel::platform::process
