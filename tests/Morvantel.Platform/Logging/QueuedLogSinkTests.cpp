#include "Morvantel.Platform/Logging/QueuedLogSink.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "Morvantel.Platform/Logging/LoggerFactory.h"
#include "Support/CapturingLogSink.h"

namespace morvantel::platform::logging {
namespace {

using namespace std::chrono_literals;

// A sink that blocks every write while its gate is shut (a reader that stopped reading), recording what it
// was given.
class GatedSink final : public ILogSink {
 public:
  void Write(const LogEntry& entry) override {
    {
      std::unique_lock lock(mutex_);
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
      --waiting_;
    }
    captured_.Write(entry);
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Once the writer is stuck in this sink.
  bool WaitUntilStuck() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [this] { return waiting_ > 0; });
  }
  testing::CapturingLogSink& Captured() { return captured_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
  testing::CapturingLogSink captured_;
};

constexpr LogMethod<int> NumberedEvent{LogLevel::Warning, "LogNumbered", "Line {Number}"};

TEST(QueuedLogSinkTest, EntriesWaitingBehindAStuckSinkArriveWholeAndInOrder) {
  const auto inner = std::make_shared<GatedSink>();
  const auto queued = std::make_shared<QueuedLogSink>(inner);
  LoggerFactory factory(LogLevel::Trace);
  factory.AddSink(queued);
  const auto log = factory.CreateLogger("Some.Category");
  NumberedEvent(log, 0);
  ASSERT_TRUE(inner->WaitUntilStuck());
  // The caller never waits on the stuck sink.
  for (int i = 1; i < 1000; ++i) NumberedEvent(log, i);
  log.Error("Failed with {Reason}", std::runtime_error("boom"), "a reason");
  inner->Open();
  EXPECT_TRUE(queued->Close(20s));

  const auto entries = inner->Captured().Entries();
  ASSERT_EQ(entries.size(), 1001u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(entries[i].Message, "Line " + std::to_string(i));
  EXPECT_EQ(entries[0].Category, "Some.Category");
  EXPECT_EQ(entries[0].EventName, "LogNumbered");
  EXPECT_EQ(entries[0].EventId, NumberedEvent.Id);
  EXPECT_EQ(entries[0].Template, "Line {Number}");
  EXPECT_EQ(entries[0].Level, LogLevel::Warning);
  EXPECT_EQ(entries[1000].Message, "Failed with a reason");
  EXPECT_NE(entries[1000].Exception.find("boom"), std::string::npos) << entries[1000].Exception;
}

// What does not fit is counted, and the count is told where the lines went missing: before the next line
// that fitted, or last.
TEST(QueuedLogSinkTest, LinesBeyondTheBoundAreCountedWhereTheyWentMissing) {
  for (const bool lineAfterTheDrops : {true, false}) {
    SCOPED_TRACE(lineAfterTheDrops ? "a line after the drops" : "drops last");
    const auto inner = std::make_shared<GatedSink>();
    // Room for the entry being written and two more.
    const std::size_t entryCost = QueuedLogSink::PerEntryOverhead + 40;
    const auto queued = std::make_shared<QueuedLogSink>(inner, 3 * entryCost + entryCost / 2);
    LoggerFactory factory(LogLevel::Trace);
    factory.AddSink(queued);
    const auto log = factory.CreateLogger("C");
    NumberedEvent(log, 0);
    ASSERT_TRUE(inner->WaitUntilStuck());
    for (int i = 1; i < 10; ++i) NumberedEvent(log, i);
    inner->Open();
    if (lineAfterTheDrops) {
      ASSERT_TRUE(inner->Captured().WaitFor([](const auto& e) { return e.Message == "Line 2"; }, 20s));
      NumberedEvent(log, 10);
    }
    EXPECT_TRUE(queued->Close(20s));

    std::vector<std::string> expected = {"Line 0", "Line 1", "Line 2",
                                         "7 log lines were dropped: the log's output did not keep up"};
    if (lineAfterTheDrops) expected.push_back("Line 10");
    EXPECT_EQ(inner->Captured().Messages(), expected);
    const auto notices = inner->Captured().WithEvent("LogLinesDropped");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].Level, LogLevel::Warning);
    EXPECT_EQ(notices[0].Category, QueuedLogSink::LogCategory);
  }
}

// A sink that never comes back bounds the close; the writer, left behind, writes nothing more.
TEST(QueuedLogSinkTest, CloseGivesUpOnAStuckSinkAfterItsTime) {
  const auto inner = std::make_shared<GatedSink>();
  auto queued = std::make_shared<QueuedLogSink>(inner);
  LoggerFactory factory(LogLevel::Trace);
  factory.AddSink(queued);
  const auto log = factory.CreateLogger("C");
  NumberedEvent(log, 0);
  NumberedEvent(log, 1);
  ASSERT_TRUE(inner->WaitUntilStuck());
  EXPECT_FALSE(queued->Close(100ms));
  NumberedEvent(log, 2);  // after the close: dropped
  factory.ClearSinks();
  queued.reset();
  inner->Open();
  ASSERT_TRUE(inner->Captured().WaitFor([](const auto& e) { return e.Message == "Line 0"; }, 20s));
  // Line 1 was still queued when the close gave up: it must not come.
  EXPECT_FALSE(inner->Captured().WaitFor([](const auto& e) { return e.Message != "Line 0"; }, 300ms));
  EXPECT_EQ(inner->Captured().Messages(), std::vector<std::string>{"Line 0"});
}

}  // namespace
}  // namespace morvantel::platform::logging
