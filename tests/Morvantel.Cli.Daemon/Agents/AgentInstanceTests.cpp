/*
 * Checks an AgentInstance's starting state, its compare-and-set status change and the texts its
 * statuses and end reasons map to. NewAgent builds one with a no-op pty process and a manual
 * clock, so its times can be compared exactly with the clock's.
 */
#include "Morvantel.Cli.Daemon/Agents/AgentInstance.h"

#include <gtest/gtest.h>

#include "Morvantel.Cli.Daemon/Pty/NoopPtyProcess.h"

namespace morvantel::daemon {
namespace {

std::shared_ptr<AgentInstance> NewAgent(const platform::IClock& clock) {
  return std::make_shared<AgentInstance>(
      "agent-1", "prompt", std::nullopt, "high", "/repo", "claude", NoopPtyProcess::Instance(),
      WorktreeInfo{"/repo/.quorvelin/worktrees/agent-1", "quorvelin/agent-1", "/repo", false, std::nullopt},
      platform::StopSource(), clock);
}

TEST(AgentInstance, StartsActiveWithNoOutputAndTheClocksTime) {
  platform::ManualClock clock;
  const auto agent = NewAgent(clock);
  EXPECT_EQ(agent->Status(), AgentStatus::Starting);
  EXPECT_TRUE(agent->IsActive());
  EXPECT_EQ(agent->PendingEndReason(), AgentEndReason::AgentExited);
  EXPECT_FALSE(agent->HasReceivedOutput());
  // The manual clock does not move by itself, so creation and last-output times both equal its
  // current time.
  EXPECT_EQ(agent->CreatedAt, clock.UtcNow());
  EXPECT_EQ(agent->LastOutputAt(), clock.UtcNow());
  EXPECT_EQ(agent->SessionId, std::nullopt);
  EXPECT_EQ(agent->OutputBuffer.Total(), 0u);
  EXPECT_FALSE(agent->ReadCts.StopRequested());
}

TEST(AgentInstance, AStopThatCameFirstIsNotUndoneByTheFirstOutput) {
  platform::ManualClock clock;
  const auto agent = NewAgent(clock);
  agent->SetStatus(AgentStatus::Completed);
  // The change applies only when the current status equals the expected one, so a stop's Completed
  // is not overwritten by the first output's Running.
  EXPECT_FALSE(agent->TryChangeStatus(AgentStatus::Starting, AgentStatus::Running));
  EXPECT_EQ(agent->Status(), AgentStatus::Completed);
  EXPECT_FALSE(agent->IsActive());

  const auto other = NewAgent(clock);
  EXPECT_TRUE(other->TryChangeStatus(AgentStatus::Starting, AgentStatus::Running));
  EXPECT_TRUE(other->IsActive());
}

TEST(AgentInstance, StatesHaveTheTextsTheServerIsTold) {
  EXPECT_EQ(AgentStatusText(AgentStatus::Starting), "Starting");
  EXPECT_EQ(AgentStatusText(AgentStatus::Running), "Running");
  EXPECT_EQ(AgentStatusText(AgentStatus::Completed), "Completed");
  EXPECT_EQ(AgentStatusText(AgentStatus::Failed), "Failed");
  // End reasons use lower-case, underscore texts, unlike the status texts.
  EXPECT_EQ(AgentEndReasonText(AgentEndReason::AgentExited), "agent_exited");
  EXPECT_EQ(AgentEndReasonText(AgentEndReason::AgentStopped), "agent_stopped");
}

}  // namespace
}  // namespace morvantel::daemon
