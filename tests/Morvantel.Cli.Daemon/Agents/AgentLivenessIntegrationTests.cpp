#include "Morvantel.Cli.Daemon/Agents/AgentLiveness.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "Morvantel.Cli.Daemon/Agents/AgentOrchestrator.h"
#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Support/CapturingLogSink.h"
#include "Support/HostedAgents.h"
#include "Support/TempDir.h"
#include "Support/TestHttpServer.h"
#include "Support/TestHubServer.h"

namespace morvantel::daemon {
namespace {

namespace mt = morvantel::testing;
using namespace std::chrono_literals;

// The heartbeat over real agents under ptys, its events posted by the real event queue to the test HTTP
// server; the stuck rule's clock is a manual one.
class AgentLivenessTest : public ::testing::Test {
 protected:
  AgentLivenessTest()
      : events_(io_.get_executor(), server_.BaseUrl(), http_,
                []() -> boost::asio::awaitable<std::optional<std::string>> { co_return std::nullopt; },
                logs_.CreateLogger("events"), {.FirstRetryDelay = 10ms, .MaxRetryDelay = 20ms}),
        liveness_([this] { return table_; }, [this](const std::string& id) { StartStop(id); }, events_,
                  logs_.CreateLogger("Morvantel.Cli.Daemon.Agents.AgentOrchestrator"),
                  {.AgentHeartbeatInterval = 50ms, .StuckInStartingTimeout = 90s}, clock_) {
    server_.SetHandler([](const mt::RecordedRequest&) { return mt::ScriptedResponse::Ok(); });
    events_.Start(stop_.Token());
  }

  ~AgentLivenessTest() override {
    stop_.RequestStop();
    platform::BlockOn(io_, events_.CloseAsync());
  }

  // `runStarted`: the run's start event is queued, as a launch does once its announcement is done.
  std::shared_ptr<AgentInstance> Add(const std::string& id, AgentStatus status, bool runStarted = true) {
    auto agent = agents_.Start(id, {"sleep"}, temp_.Path().string(), clock_);
    agent->SetStatus(status);
    if (runStarted) agent->MarkRunStarted();
    table_.push_back(LiveAgent{agent, nullptr});
    return agent;
  }

  // As the orchestrator's stop request does: the agent is marked, and stays "Starting" until its stop runs
  // (which the test never does).
  void StartStop(const std::string& id) {
    stops_.push_back(id);
    for (auto& entry : table_)
      if (entry.Agent->Id == id) entry.Agent->RequestStop();
  }

  std::vector<std::string> HeartbeatsPosted() const {
    std::vector<std::string> ids;
    for (const auto& request : server_.Requests()) {
      EXPECT_EQ(request.Body, R"({"event_type":"AgentRunHeartbeat","data":{"session_id":null}})");
      const std::string prefix = "/api/agent-runs/";
      ids.push_back(request.Target.substr(prefix.size(), request.Target.find("/events") - prefix.size()));
    }
    return ids;
  }

  // Every event queued so far has been posted (the queue posts one at a time, in order).
  void Drain(std::size_t expected) {
    ASSERT_TRUE(
        platform::BlockOn(io_, mt::WaitUntilAsync([&] { return server_.RequestCount() >= expected; })));
    platform::BlockOn(io_, platform::DelayAsync(50ms));
  }

  mt::TempDir temp_;
  boost::asio::io_context io_;
  platform::http::HttpTransport http_;
  mt::CapturedLogs logs_;
  mt::TestHttpServer server_;
  platform::StopSource stop_;
  platform::ManualClock clock_;
  AgentRunEventQueue events_;
  std::vector<LiveAgent> table_;
  std::vector<std::string> stops_;
  AgentLiveness liveness_;
  mt::HostedAgents agents_{io_};
};

TEST_F(AgentLivenessTest, AnAgentStartingForMoreThanNinetySecondsIsStoppedOnceAndGetsNoHeartbeat) {
  auto stuck = Add("stuck", AgentStatus::Starting);
  clock_.Advance(2s);
  Add("young", AgentStatus::Starting);  // 89 s silent at the tick
  auto quiet = Add("quiet", AgentStatus::Running);
  quiet->SetLastOutputAt(clock_.UtcNow() - 1h);
  Add("done", AgentStatus::Failed);
  // Still waiting for its announcement's answer: no heartbeat may go ahead of its run's start.
  Add("announcing", AgentStatus::Starting, false);
  clock_.Advance(89s);

  liveness_.OnHeartbeatTick();
  Drain(2);
  EXPECT_EQ(stops_, std::vector<std::string>{"stuck"});
  EXPECT_EQ(HeartbeatsPosted(), (std::vector<std::string>{"young", "quiet"}));
  const auto lines = logs_.Sink().WithEvent("LogAgentStuck");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Message, "Agent stuck stuck in Starting for 91.0s with no output (PID=" +
                                  std::to_string(stuck->Process->Pid()) + ", exited=False), terminating");

  // 30 s later the young one has passed the limit too, as has the one never announced; the one whose stop
  // is queued is left alone.
  clock_.Advance(30s);
  liveness_.OnHeartbeatTick();
  Drain(3);
  EXPECT_EQ(stops_, (std::vector<std::string>{"stuck", "young", "announcing"}));
  EXPECT_EQ(HeartbeatsPosted(), (std::vector<std::string>{"young", "quiet", "quiet"}));
}

TEST_F(AgentLivenessTest, TheLoopTicksOnItsPeriodUntilCancelled) {
  Add("quiet", AgentStatus::Running);
  platform::StopSource loopStop;
  bool ended = false;
  boost::asio::co_spawn(io_, liveness_.RunHeartbeatLoopAsync(loopStop.Token()),
                        [&](std::exception_ptr) { ended = true; });
  Drain(3);
  loopStop.RequestStop();
  EXPECT_TRUE(platform::BlockOn(io_, mt::WaitUntilAsync([&] { return ended; })));
}

}  // namespace
}  // namespace morvantel::daemon
