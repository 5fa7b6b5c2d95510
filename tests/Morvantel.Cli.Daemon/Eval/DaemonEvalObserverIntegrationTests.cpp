/*
 * Tests DaemonEvalObserver, which turns an evaluation's reports into log lines and into hub events
 * sent through a shared EvalRelayTarget. The fixture builds a real ServerConnection whose hub link
 * never connected, so every send fails at once and leaves one warning per event. RelayFailures
 * reads those warnings back as "<event> <run>", which shows which reports became events and in
 * what order. A report call only queues work on io_, so nothing is sent until the test drives the
 * loop with run_for or BlockOn. The sends run in the TaskGroup relays_, which the last test
 * cancels and joins.
 */
#include "Morvantel.Cli.Daemon/Eval/DaemonEvalObserver.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "Morvantel.Cli.Core/Auth/TokenStore.h"
#include "Morvantel.Cli.Core/Config/RepoPathStore.h"
#include "Morvantel.Cli.Daemon/Hub/ServerConnection.h"
#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Support/CapturingLogSink.h"
#include "Support/TempDir.h"

namespace morvantel::daemon {
namespace {

using namespace std::chrono_literals;
namespace mt = morvantel::testing;

// The relay against a hub link that never connected: every send fails at once, which shows what reaches
// the hub, in what order, and that nothing waits for it.
class DaemonEvalObserverTest : public ::testing::Test {
 protected:
  // Tokens and repo paths are kept under the temporary folder. The target is then pointed at the
  // hub and at relays_, where the observer's sends run.
  DaemonEvalObserverTest()
      : tokens_(io_.get_executor(), http_, {.ConfigDir = temp_.Path() / "config"}),
        repoPaths_(io_.get_executor(), workers_, (temp_.Path() / "repos.json").string()) {
    settings_.Name = "d";
    settings_.ServerUrl = "http://127.0.0.1:1";
    hub_ = std::make_unique<ServerConnection>(
        io_.get_executor(), settings_, ServerConnectionServices{tokens_, repoPaths_, http_, logs_.Factory()},
        logs_.CreateLogger("hub"));
    target_->Hub = hub_.get();
    target_->Relays = &relays_;
  }

  // Keeps only warnings with this exact template. An argument that is missing becomes an empty
  // string, so a warning with both arguments reads, for example, "EvalStarted run-1".
  std::vector<std::string> RelayFailures() const {
    std::vector<std::string> out;
    for (const auto& e : logs_.Sink().Entries())
      if (e.Template == "Failed to relay {Event} for eval {Run}")
        out.push_back(e.Argument("Event").value_or("") + " " + e.Argument("Run").value_or(""));
    return out;
  }

  // Declared first because tokens_ and repoPaths_ read its path in their initializers. Members are
  // built in declaration order and destroyed in reverse.
  mt::TempDir temp_;
  boost::asio::io_context io_;
  platform::WorkerPool workers_{1};
  platform::http::HttpTransport http_;
  core::TokenStore tokens_;
  core::RepoPathStore repoPaths_;
  mt::CapturedLogs logs_;
  DaemonConfig settings_;
  std::unique_ptr<ServerConnection> hub_;
  // Shared with every observer the tests create. Its ActiveRelays count is checked to fall back to
  // 0 once the sends are over.
  std::shared_ptr<EvalRelayTarget> target_ = std::make_shared<EvalRelayTarget>();
  // Exceptions from the group's tasks are discarded.
  platform::TaskGroup relays_{io_.get_executor(), [](std::exception_ptr) {}};  // the bridge's
};

TEST_F(DaemonEvalObserverTest, EventsLeaveInReportOrderAfterTheCommandAndItsObserverAreGone) {
  {
    // Created inside a block, so the observer is destroyed before the loop ever runs.
    auto observer = DaemonEvalObserver::Create(io_.get_executor(), target_, std::string("run-1"),
                                               std::string("sid"), logs_.CreateLogger("eval"));
    observer->OnStarted("run-1", std::string("m"), 2);
    // Context-fetched, info and retained-fact reports leave no relay failure, so only five of
    // these eight reports reach the hub.
    observer->OnContextFetched(1, 2, 3, 4, 5);
    observer->OnQuestionStarted(0, 2, std::string("c"), std::string("q"));
    observer->OnInfo("  a judge line");
    observer->OnQuestionFailed(0, 2, std::string("c"), std::string("q"), "why");
    observer->OnFactRetained(std::string("c"), "fact");
    observer->OnRetrospectiveStarted();
    observer->OnFailed("all judge invocations failed");
    // The reports returned without the loop having run once: nothing was sent yet.
    EXPECT_TRUE(RelayFailures().empty());
  }
  // The observer is gone by now, yet its queued events still go out, in report order.
  io_.run_for(2s);
  EXPECT_EQ(RelayFailures(), (std::vector<std::string>{
                                 "EvalStarted run-1", "EvalQuestionStarted run-1", "EvalQuestionFailed run-1",
                                 "EvalRetrospectiveStarted run-1", "EvalFailed run-1"}));
  EXPECT_EQ(target_->ActiveRelays.load(), 0u);
  // The log lines, with their levels, came with the reports.
  EXPECT_TRUE(logs_.Sink().ContainsMessage("Eval run-1 started on session sid (model m, 2 questions)"));
  // Only the first two of the five numbers given to OnContextFetched appear in this line.
  EXPECT_TRUE(logs_.Sink().ContainsMessage("Eval run-1 context fetched: 1 entries, 2 chars"));
  EXPECT_TRUE(logs_.Sink().ContainsMessage("[eval run-1] [0/2] c/q failed: why"));
  EXPECT_TRUE(logs_.Sink().ContainsMessage("[eval run-1] retained fact for c: fact"));
}

TEST_F(DaemonEvalObserverTest, AClosedTargetDropsEachEventWithOneWarning) {
  // Clearing both pointers closes the target. Each event is then dropped with the same
  // relay-failure warning.
  target_->Hub = nullptr;
  target_->Relays = nullptr;
  auto observer = DaemonEvalObserver::Create(io_.get_executor(), target_, std::string("r"), std::string("s"),
                                             logs_.CreateLogger("eval"));
  observer->OnRetrospectiveFailed("x");
  observer->OnRetrospectiveCompleted(core::EvalRetrospective({}));
  // Dropped before the loop runs, as in the first test.
  observer.reset();
  io_.run_for(1s);
  EXPECT_EQ(RelayFailures(),
            (std::vector<std::string>{"EvalRetrospectiveFailed r", "EvalRetrospectiveCompleted r"}));
}

// A send that the link never completes, and an event queued behind it: at shutdown the bridge's group
// cancels the sender and awaits it, and both events are dropped with their warning.
TEST_F(DaemonEvalObserverTest, ARelayStillSendingIsCancelledAndAwaitedInTheBridgesGroup) {
  auto observer = DaemonEvalObserver::Create(io_.get_executor(), target_, std::string("r"), std::string("s"),
                                             logs_.CreateLogger("eval"));
  bool sending = false;
  // A custom relay that marks itself as sending and then waits an hour, so it never finishes on
  // its own. The EvalFailed report is queued behind it.
  observer->Relay(
      [&sending](ServerConnection&) -> boost::asio::awaitable<void> {
        sending = true;
        co_await platform::DelayAsync(std::chrono::hours(1));
      },
      "EvalStarted");
  observer->OnFailed("x");
  observer.reset();
  // Polls for up to 200 × 10 ms = 2 s until the sender has started.
  for (int i = 0; i < 200 && !sending; ++i) io_.run_for(10ms);
  ASSERT_TRUE(sending);
  // The group holds a single task, so the queued EvalFailed has not started a second sender.
  EXPECT_EQ(relays_.Count(), 1u);

  relays_.Cancel();
  // BlockOn drives io_ until the join finishes. JoinAsync allows 20 s, and the call must report
  // that it joined in time.
  EXPECT_TRUE(platform::BlockOn(io_, relays_.JoinAsync(20s)));
  EXPECT_EQ(RelayFailures(), (std::vector<std::string>{"EvalStarted r", "EvalFailed r"}));
  EXPECT_EQ(target_->ActiveRelays.load(), 0u);
}

}  // namespace
}  // namespace morvantel::daemon
