/*
 * Tests the rolling file log sink: its line layout and level tags, local-time stamps, appending to
 * and placing the file, construction errors, size-based rotation into one ".1" backup, level
 * filtering, attached error text, concurrent writers, recovery from failed rotation or reopen, and
 * disposal. Each test gets a fresh temporary folder, a manual clock pinned to one instant and TZ
 * set to UTC, so every stamp written through the clock equals kStamp and whole files can be
 * compared as exact strings.
 */
#include "Morvantel.Cli.Daemon/RollingFileLoggerProvider.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "Morvantel.Platform/Async/Clock.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Logging/LogEntry.h"
#include "Morvantel.Platform/Logging/LoggerFactory.h"
#include "Morvantel.Platform/Text/Regex.h"
#include "Support/ScopedEnvironment.h"
#include "Support/TempDir.h"

namespace morvantel::daemon {
namespace {

namespace fs = std::filesystem;
using morvantel::testing::TempDir;
using platform::logging::LogLevel;

// Reads in binary so line ends are compared byte for byte; a file that cannot be opened reads as
// an empty string.
std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Splits on '\n' and drops the empty piece after a final line end; a last line without '\n' gets a
// marker so it can never match an exact line or a full regex match, e.g. "a\nb" gives {"a", "b<no
// line end>"} and "" gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no line end>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The time zone for the life of the object; localtime_r only notices a change of TZ after tzset.
class ScopedTimeZone {
 public:
  // TZ is set before tzset runs, so the next localtime_r call uses the new zone.
  explicit ScopedTimeZone(std::string zone) {
    env_.emplace("TZ", std::move(zone));
    ::tzset();
  }
  // The old TZ is restored first and tzset runs afterwards, so later conversions see the restored
  // zone; the reverse order would leave this zone cached.
  ~ScopedTimeZone() {
    env_.reset();
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  // Held in an optional so the destructor can restore the variable before calling tzset.
  std::optional<testing::ScopedEnvironment> env_;
};

// 2025-01-02 03:04:05.678999 UTC
std::chrono::system_clock::time_point FixedTime() {
  using namespace std::chrono;
  // The 678999 microseconds show up as ".678" in kStamp, so the stamp truncates to milliseconds;
  // rounding would give ".679".
  return sys_days{year{2025} / January / 2} + hours{3} + minutes{4} + seconds{5} + microseconds{678999};
}

class RollingFileLoggerProviderTest : public ::testing::Test {
 protected:
  // The manual clock is pinned so that every stamp is predictable.
  RollingFileLoggerProviderTest() { clock_.SetUtc(FixedTime()); }

  TempDir temp_;
  // "UTC0" makes local time equal UTC, so FixedTime renders as kStamp.
  ScopedTimeZone utc_{"UTC0"};
  platform::ManualClock clock_;
  fs::path path_ = temp_.Path() / "logs" / "daemon.log";
};

// FixedTime in UTC, in the "YYYY-MM-DD HH:MM:SS.mmm" layout every line starts with.
constexpr std::string_view kStamp = "2025-01-02 03:04:05.678";

// A line is stamp, space, five-character tag, space, category, two spaces, message, '\n'; an empty
// message still leaves the two spaces before the line end.
TEST_F(RollingFileLoggerProviderTest, LineFormatAndLevelTags) {
  RollingFileLoggerProvider provider(path_, RollingFileLoggerProvider::DefaultMaxBytes, clock_);
  provider.Write("morvantel.Daemon", LogLevel::Information, "morvantel daemon 'laptop' starting");
  provider.Write("Cat", LogLevel::Critical, "");
  EXPECT_EQ(FileText(path_), std::string(kStamp) +
                                 " info: morvantel.Daemon  morvantel daemon 'laptop' starting\n" +
                                 std::string(kStamp) + " crit: Cat  \n");

  // None and an out-of-range value such as 42 both fall back to four spaces and a colon, keeping
  // the tag five characters wide.
  const std::pair<LogLevel, std::string_view> tags[] = {
      {LogLevel::Trace, "trce:"},   {LogLevel::Debug, "dbug:"},           {LogLevel::Information, "info:"},
      {LogLevel::Warning, "warn:"}, {LogLevel::Error, "fail:"},           {LogLevel::Critical, "crit:"},
      {LogLevel::None, "    :"},    {static_cast<LogLevel>(42), "    :"},
  };
  for (const auto& [level, tag] : tags) EXPECT_EQ(RollingFileLoggerProvider::LevelTag(level), tag);
}

TEST_F(RollingFileLoggerProviderTest, StampIsLocalTimeWithTruncatedMilliseconds) {
  // In a POSIX TZ string the offset sign is inverted, so "-05:30" means five and a half hours
  // ahead of UTC: 03:04:05 becomes 08:34:05.
  ScopedTimeZone india("<+0530>-05:30");
  RollingFileLoggerProvider provider(path_, RollingFileLoggerProvider::DefaultMaxBytes, clock_);
  provider.Write("c", LogLevel::Warning, "m");
  EXPECT_EQ(FileText(path_), "2025-01-02 08:34:05.678 warn: c  m\n");
}

// The inner scope destroys the provider before the file is read, and the earlier line stays in
// front of the new one rather than being truncated away.
TEST_F(RollingFileLoggerProviderTest, ExistingFileIsAppendedTo) {
  const fs::path path = temp_.Write("existing.log", "earlier line\n");
  {
    RollingFileLoggerProvider provider(path, 1000, clock_);
    provider.Write("c", LogLevel::Information, "next");
  }
  EXPECT_EQ(FileText(path), "earlier line\n" + std::string(kStamp) + " info: c  next\n");
}

TEST_F(RollingFileLoggerProviderTest, BareFileNameLandsInTheCurrentFolder) {
  const fs::path saved = fs::current_path();
  // A relative file name is resolved against the working directory, which is switched to the temp
  // folder and restored once the provider is gone.
  fs::current_path(temp_.Path());
  {
    RollingFileLoggerProvider provider("bare.log", 1000, clock_);
    provider.Write("c", LogLevel::Information, "here");
  }
  fs::current_path(saved);
  EXPECT_EQ(FileText(temp_.Path() / "bare.log"), std::string(kStamp) + " info: c  here\n");
}

TEST_F(RollingFileLoggerProviderTest, ConstructionFailuresAreErrors) {
  const fs::path file = temp_.Write("plain", "x");
  // A parent path that runs through a regular file cannot be created, and a directory cannot be
  // opened as the log file; both fail in the constructor with IoError rather than on the first
  // write.
  EXPECT_THROW(RollingFileLoggerProvider(file / "sub" / "daemon.log", 1000, clock_), platform::IoError);
  EXPECT_THROW(RollingFileLoggerProvider(temp_.Path(), 1000, clock_), platform::IoError);
}

// Each line here is 33 + 1 + 10 = 44 bytes ("<stamp> info: c  " is 33, the message 10, the line end 1).
TEST_F(RollingFileLoggerProviderTest, RotatesAfterTheWriteOnlyWhenStrictlyPastTheLimitIntoPrivateFiles) {
  const auto line = [](int n) {
    return std::string(kStamp) + " info: c  message-" + std::to_string(n) + "-\n";
  };
  ASSERT_EQ(line(1).size(), 44u);
  const fs::path backup = path_.string() + ".1";
  // A limit of 88 bytes is exactly two 44-byte lines.
  RollingFileLoggerProvider provider(path_, 88, clock_);
  const auto write = [&](int n) {
    provider.Write("c", LogLevel::Information, "message-" + std::to_string(n) + "-");
  };

  // Made for its owner alone, and so is each file a rotation starts.
  const auto ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
  // Checked before any write, so the file is created by the constructor itself with owner read and
  // write only.
  EXPECT_EQ(fs::status(path_).permissions(), ownerOnly);

  write(1);
  write(2);  // exactly at the limit: no rotation
  // A size equal to the limit does not rotate, since rotation needs the size to be strictly
  // greater.
  EXPECT_EQ(fs::file_size(path_), 88u);
  EXPECT_FALSE(fs::exists(backup));

  write(3);  // past it: this entry still goes to the old file, which becomes the backup
  // 132 bytes is past 88, so after the third write the whole file, including that entry, is
  // renamed to the backup.
  EXPECT_EQ(FileText(backup), line(1) + line(2) + line(3));
  EXPECT_TRUE(fs::exists(path_));
  // The fresh log file exists at once, empty and owner-only, rather than waiting for the next
  // write.
  EXPECT_EQ(fs::file_size(path_), 0u);
  EXPECT_EQ(fs::status(path_).permissions(), ownerOnly);

  write(4);
  write(5);
  EXPECT_EQ(FileText(path_), line(4) + line(5));
  write(6);  // the second rotation replaces the first backup
  EXPECT_EQ(FileText(backup), line(4) + line(5) + line(6));
  EXPECT_EQ(FileText(path_), "");
}

TEST_F(RollingFileLoggerProviderTest, ExistingContentCountsTowardsTheLimit) {
  // The 101 bytes already present count towards the 100-byte limit, so the very first write pushes
  // the size past it and rotates.
  const fs::path path = temp_.Write("big.log", std::string(100, 'x') + "\n");
  RollingFileLoggerProvider provider(path, 100, clock_);
  provider.Write("c", LogLevel::Information, "m");
  // Only the first 101 bytes are compared, which are the original content; the new entry follows
  // them in the backup.
  EXPECT_EQ(FileText(path.string() + ".1").substr(0, 101), std::string(100, 'x') + "\n");
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(RollingFileLoggerProviderTest, TraceAndDebugNeverReachTheFile) {
  // Held in a shared_ptr because the factory below takes the sink as a shared owner.
  auto provider = std::make_shared<RollingFileLoggerProvider>(path_, 100000, clock_);
  const auto logger = provider->CreateLogger("Direct");
  EXPECT_EQ(logger.Category(), "Direct");
  EXPECT_FALSE(logger.IsEnabled(LogLevel::Debug));
  EXPECT_TRUE(logger.IsEnabled(LogLevel::Information));
  logger.Log(LogLevel::Trace, "t");
  logger.Log(LogLevel::Debug, "d");
  logger.Log(LogLevel::Information, "kept");

  platform::logging::LogEntry debug;
  debug.Level = LogLevel::Debug;
  debug.Category = "Entry";
  debug.Message = "d";
  // The raw LogEntry path filters by level too, so Debug is dropped here as well as in loggers.
  provider->Write(debug);

  // Through the facade, with the facade itself letting everything through.
  platform::logging::LoggerFactory factory(LogLevel::Trace);
  factory.AddSink(provider);
  const auto facade = factory.CreateLogger("Facade");
  EXPECT_FALSE(facade.IsEnabled(LogLevel::Debug));  // no sink wants it, so it is never even formatted
  facade.Debug("d {Value}", 1);
  facade.Trace("t");
  // The {Value} placeholder is replaced by the argument, giving "w 2".
  facade.Warning("w {Value}", 2);

  EXPECT_EQ(FileText(path_),
            std::string(kStamp) + " info: Direct  kept\n" + std::string(kStamp) + " warn: Facade  w 2\n");
}

TEST_F(RollingFileLoggerProviderTest, AttachedErrorFollowsOnTheNextLinesWithoutAStamp) {
  auto provider = std::make_shared<RollingFileLoggerProvider>(path_, 100000, clock_);
  // The error text goes on the lines after the entry, split at its line ends, without stamp or
  // tag.
  provider->CreateLogger("Direct").Log(LogLevel::Error, "it broke", "SomeError: first\n   at somewhere");

  platform::logging::LoggerFactory factory;
  factory.AddSink(provider);
  // An exception object is written as its type name, ": " and its what() text.
  factory.CreateLogger("Facade").Error("Failed to launch agent {AgentId}", std::runtime_error("boom"), "a1");

  const auto lines = Lines(FileText(path_));
  ASSERT_EQ(lines.size(), 5u) << FileText(path_);
  EXPECT_EQ(lines[0], std::string(kStamp) + " fail: Direct  it broke");
  EXPECT_EQ(lines[1], "SomeError: first");
  EXPECT_EQ(lines[2], "   at somewhere");
  EXPECT_EQ(lines[3], std::string(kStamp) + " fail: Facade  Failed to launch agent a1");
  EXPECT_EQ(lines[4], "std::runtime_error: boom");
}

TEST_F(RollingFileLoggerProviderTest, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kEntries = 2000;
  // The first limit, 2^40 bytes, is never reached, so every entry must survive; the 64 KiB limit
  // forces rotations mid-run, and each one overwrites the backup, so older entries get lost.
  for (const std::int64_t limit : {std::int64_t{1} << 40, std::int64_t{64 * 1024}}) {
    SCOPED_TRACE(limit);
    // Removing the "logs" folder between rounds means the provider built next has to create its
    // parent folder again.
    fs::remove_all(path_.parent_path());
    {
      // No manual clock is passed here, so the regex matches stamps by shape only.
      auto provider = std::make_shared<RollingFileLoggerProvider>(path_, limit);
      platform::logging::LoggerFactory factory;
      factory.AddSink(provider);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&factory, t] {
          const auto logger = factory.CreateLogger("Thread" + std::to_string(t));
          for (int i = 0; i < kEntries; ++i)
            logger.Information("entry {Thread}-{Index} padding padding padding padding", t, i);
        });
      }
      for (auto& thread : threads) thread.join();
    }
    // Group 1 is the thread in the category and group 2 the thread in the message; a line stitched
    // together from two writers would break the match or make them differ.
    const platform::text::Regex shape(
        "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} info: Thread(\\d)  entry (\\d)-(\\d+) "
        "padding padding padding padding$");
    // Starting at -1 lets each thread's index 0 pass the ordering check.
    std::vector<int> next(kThreads, -1);
    int total = 0;
    // The backup is read before the current file because it holds the older entries, which keeps
    // the per-thread ordering check valid across both files.
    for (const fs::path& file : {fs::path(path_.string() + ".1"), path_}) {
      if (!fs::exists(file)) continue;
      for (const auto& line : Lines(FileText(file))) {
        const auto match = shape.FullMatch(line);
        ASSERT_TRUE(match.has_value()) << line;
        ASSERT_EQ(match->Group(1), match->Group(2)) << line;
        const int thread = std::stoi(std::string(match->Group(1)));
        const int index = std::stoi(std::string(match->Group(3)));
        EXPECT_GT(index, next[thread]) << line;  // each thread's entries stay in order
        next[thread] = index;
        ++total;
      }
    }
    // Only the round that never rotates can account for all 8 × 2000 = 16000 entries and each
    // thread's last index, 1999.
    if (limit > std::int64_t{1} << 30) {
      EXPECT_EQ(total, kThreads * kEntries);
      for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEntries - 1) << t;
    } else {
      // Every write that pushes the file past the limit rotates it, so after the last write the
      // current file is never over the limit.
      EXPECT_LE(fs::file_size(path_), static_cast<std::uintmax_t>(limit));  // rotated whenever past it
    }
  }
}

// A backup place that cannot be cleared (a folder with content) makes every rotation fail: the sink keeps
// writing to the log file, past the limit, and rotates once the way is clear again.
TEST_F(RollingFileLoggerProviderTest, FailedRotationKeepsWritingAndRetriesAfterEachEntry) {
  const fs::path backup = path_.string() + ".1";
  // A non-empty folder at the backup path cannot be replaced by a rename, so each rotation attempt
  // fails.
  fs::create_directories(backup / "in-the-way");
  // One 41-byte line fits under the 50-byte limit, so rotation is first tried on the second write.
  RollingFileLoggerProvider provider(path_, 50, clock_);
  for (int i = 0; i < 5; ++i)
    EXPECT_NO_THROW(provider.Write("c", LogLevel::Information, "entry " + std::to_string(i)));
  const auto lines = Lines(FileText(path_));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], std::string(kStamp) + " info: c  entry 4");

  fs::remove_all(backup);
  // Once the backup path is clear, this write leaves the file past the limit and the retried
  // rotation succeeds: six lines go to the backup and the log file starts empty.
  provider.Write("c", LogLevel::Information, "entry 5");
  EXPECT_EQ(Lines(FileText(backup)).size(), 6u);
  EXPECT_EQ(fs::file_size(path_), 0u);
  provider.Write("c", LogLevel::Information, "entry 6");
  EXPECT_EQ(FileText(path_), std::string(kStamp) + " info: c  entry 6\n");
}

// When the log file cannot even be reopened after a failed rotation, the sink goes silent for good.
TEST_F(RollingFileLoggerProviderTest, FailedReopenSilencesTheSinkForGood) {
  const fs::path backup = path_.string() + ".1";
  const fs::path moved = path_.string() + ".moved";
  RollingFileLoggerProvider provider(path_, 50, clock_);
  provider.Write("c", LogLevel::Information, "first");

  // On POSIX the open descriptor follows the renamed file, so the sink keeps writing into
  // ".moved".
  fs::rename(path_, moved);                       // the open file lives on under another name
  fs::create_directories(path_);                  // a folder where the log file should be reopened
  fs::create_directories(backup / "in-the-way");  // and a backup place that cannot be cleared
  // This entry still lands in the moved file, then rotation fails on the backup folder and
  // reopening fails on the folder at the log path, all without throwing.
  EXPECT_NO_THROW(provider.Write("c", LogLevel::Information, "past the limit"));
  EXPECT_EQ(Lines(FileText(moved)).size(), 2u);

  fs::remove_all(path_);
  fs::remove_all(backup);
  // With both paths cleared, nothing is created again: after a failed reopen the sink stays silent
  // for good.
  EXPECT_NO_THROW(provider.Write("c", LogLevel::Information, "lost"));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(fs::exists(backup));
}

TEST_F(RollingFileLoggerProviderTest, EntriesAfterDisposeAreDropped) {
  RollingFileLoggerProvider provider(path_, 1000, clock_);
  provider.Write("c", LogLevel::Information, "before");
  // After Dispose, writes through the provider and through its loggers are dropped, and a second
  // Dispose causes no error.
  provider.Dispose();
  provider.Write("c", LogLevel::Information, "after");
  provider.CreateLogger("c").Log(LogLevel::Error, "after too");
  provider.Dispose();
  EXPECT_EQ(FileText(path_), std::string(kStamp) + " info: c  before\n");
}

}  // namespace
}  // namespace morvantel::daemon
