/*
 * Checks the console sink's one-line text form and how it behaves on a real file descriptor.
 * `FormatEntry`, `LevelTag` and `FormatLocalTimestamp` are called directly under a pinned `TZ`,
 * because the timestamp is printed in local time. Two tests send entries through a `LoggerFactory`
 * into a `ConsoleLogSink` built on a raw fd. In one, eight threads append to a file, and every
 * line is parsed back to prove that each entry arrived whole. In the other, the pipe's read end is
 * closed first, to prove that failed writes are dropped without throwing.
 */
#include "Morvantel.Platform/Logging/ConsoleLogSink.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "Morvantel.Platform/Fs/Files.h"
#include "Morvantel.Platform/Fs/UniqueFd.h"
#include "Morvantel.Platform/Logging/LogFormatting.h"
#include "Morvantel.Platform/Logging/LoggerFactory.h"
#include "Morvantel.Platform/Process/ProcessWide.h"
#include "Morvantel.Platform/Text/Regex.h"
#include "Support/TempDir.h"

namespace morvantel::platform::logging {
namespace {

using namespace std::chrono;

// Sets TZ for one test and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The old value is kept only when `TZ` was set at all, so the destructor can tell a variable
    // that was absent (unset it again) from one that held a value (restore it).
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // `tzset` runs after restoring so that later local-time conversions stop using the test's
    // zone; without it, the cached zone would leak into other tests.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// 2026-12-15 10:00:00.123999 UTC
const system_clock::time_point kSample = sys_days{year{2026} / 12 / 15} + 10h + 123999us;

// The `EventId` is the value `EventIdFromName` gives for this `EventName`, as the logger tests
// assert, so the entry looks like one produced by a logging method.
LogEntry SampleEntry() {
  LogEntry entry;
  entry.Timestamp = kSample;
  entry.Level = LogLevel::Information;
  entry.Category = "morvantel.Daemon";
  entry.EventId = 493241027;
  entry.EventName = "LogDaemonStarting";
  entry.Message = "morvantel daemon 'laptop' starting, connecting to https://h";
  return entry;
}

// The line is: local timestamp, five-character level tag, category, event id in brackets, message,
// newline. The microseconds .123999 print as .123, so they are truncated, not rounded.
TEST(ConsoleLogSink, LineIsLocalTimestampLevelCategoryEventIdAndMessage) {
  ScopedTimeZone utc("UTC");
  EXPECT_EQ(ConsoleLogSink::FormatEntry(SampleEntry()),
            "2026-12-15 10:00:00.123 info: morvantel.Daemon[493241027] morvantel daemon 'laptop' starting, "
            "connecting to https://h\n");
}

// The exception text starts on the line after the message and ends with its own newline. The "
// ---> " break between nested errors stays a real line break.
TEST(ConsoleLogSink, ErrorTextFollowsOnTheNextLines) {
  ScopedTimeZone utc("UTC");
  LogEntry entry = SampleEntry();
  entry.Level = LogLevel::Error;
  entry.EventId = 0;
  entry.Message = "Failed to clean up /w";
  entry.Exception = "morvantel::platform::IoError: Cannot remove '/w': Busy\n ---> std::runtime_error: inner";
  EXPECT_EQ(ConsoleLogSink::FormatEntry(entry),
            "2026-12-15 10:00:00.123 fail: morvantel.Daemon[0] Failed to clean up /w\n"
            "morvantel::platform::IoError: Cannot remove '/w': Busy\n ---> std::runtime_error: inner\n");
}

TEST(LogFormatting, TimestampIsLocalTimeWithTruncatedMilliseconds) {
  {
    ScopedTimeZone utc("UTC");
    EXPECT_EQ(FormatLocalTimestamp(kSample), "2026-12-15 10:00:00.123");
    EXPECT_EQ(FormatLocalTimestamp(sys_days{year{2025} / 1 / 2} + 3h + 4min + 5s + 678ms),
              "2025-01-02 03:04:05.678");
  }
  // The UTC checks have already run before this skip, which needs the tz database. Asia/Kolkata is
  // UTC+5:30, so 10:00:00.123 becomes 15:30:00.123 with the same milliseconds.
  if (!std::filesystem::exists("/usr/share/zoneinfo/Asia/Kolkata")) GTEST_SKIP() << "no tzdata";
  ScopedTimeZone kolkata("Asia/Kolkata");
  EXPECT_EQ(FormatLocalTimestamp(kSample), "2026-12-15 15:30:00.123");
}

TEST(LogLevel, TagsHaveFiveCharacters) {
  EXPECT_EQ(LevelTag(LogLevel::Trace), "trce:");
  EXPECT_EQ(LevelTag(LogLevel::Debug), "dbug:");
  EXPECT_EQ(LevelTag(LogLevel::Information), "info:");
  EXPECT_EQ(LevelTag(LogLevel::Warning), "warn:");
  EXPECT_EQ(LevelTag(LogLevel::Error), "fail:");
  EXPECT_EQ(LevelTag(LogLevel::Critical), "crit:");
  // `None` and an out-of-range value such as 42 both become four spaces and a colon, so the level
  // column keeps its width of five.
  EXPECT_EQ(LevelTag(LogLevel::None), "    :");
  EXPECT_EQ(LevelTag(static_cast<LogLevel>(42)), "    :");
}

TEST(ConsoleLogSink, ConcurrentEntriesNeverInterleave) {
  testing::TempDir dir;
  const auto path = dir / "console.txt";
  // With `O_APPEND`, every write lands at the current end of the file rather than at a shared
  // offset, so an entry that was split across writes would show up as a broken line below.
  fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  constexpr int kThreads = 8;
  constexpr int kEach = 1000;
  {
    // The factory, and with it the sink, goes out of scope after the threads are joined and before
    // the file is read back.
    LoggerFactory factory;
    factory.AddSink(std::make_shared<ConsoleLogSink>(fd.get()));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&factory, t] {
        const Logger logger = factory.CreateLogger("morvantel.T" + std::to_string(t));
        // Thread 0 pads with 200 'a's, and so on up to 'h' for thread 7. The long run makes a torn
        // or mixed write easy to spot.
        const std::string padding(200, static_cast<char>('a' + t));
        // A plain template has no event name, which is why the expected line shows [0].
        for (int i = 0; i < kEach; ++i) logger.Information("entry {Index} {Padding}", i, padding);
      });
    }
    for (auto& thread : threads) thread.join();
  }
  const std::string content = fs::ReadFile(path);
  // `([a-h])\2{199}` needs one letter followed by 199 more of the same letter, so exactly 200. Any
  // interleaving between two entries breaks the full match.
  const text::Regex line(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} info: morvantel\.T(\d)\[0\] entry \d+ ([a-h])\2{199}$)");
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t end = content.find('\n', start);
    // Every entry must end in a newline; a fragment left without one at the end of the file fails
    // here.
    ASSERT_NE(end, std::string::npos);
    const std::string_view one = std::string_view(content).substr(start, end - start);
    const auto match = line.FullMatch(one);
    ASSERT_TRUE(match) << one;
    // The thread digit and the padding letter must agree: for thread 3, '3'-'0' and 'd'-'a' are
    // both 3.
    EXPECT_EQ(match->Group(1)[0] - '0', match->Group(2)[0] - 'a');
    ++count;
    start = end + 1;
  }
  // 8 threads times 1000 entries makes 8000 lines, so none were lost or merged.
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kEach));
}

TEST(ConsoleLogSink, AClosedOutputLosesEntriesQuietly) {
  // Without this, writing to a pipe whose reader is gone would raise SIGPIPE and end the test
  // process instead of returning an error.
  process::IgnoreSigpipe();
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  fs::UniqueFd readEnd(ends[0]);
  fs::UniqueFd writeEnd(ends[1]);
  // The read end is closed before any logging, so every write the sink makes fails.
  readEnd.reset();
  LoggerFactory factory;
  factory.AddSink(std::make_shared<ConsoleLogSink>(writeEnd.get()));
  const Logger logger = factory.CreateLogger("c");
  EXPECT_NO_THROW(logger.Information("into a broken pipe"));
  EXPECT_NO_THROW(logger.Error("again"));
}

}  // namespace
}  // namespace morvantel::platform::logging
