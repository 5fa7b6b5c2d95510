/*
 * Exercises `Logger` and `LoggerFactory` end to end, mostly through a capturing sink. Logging
 * methods are declared with `MORVANTEL_LOG_METHOD` or as a `LogMethod` member, and each carries a
 * fixed level, an event name, an id computed from that name, and a template. Plain calls get id 0
 * and no name. Whether a level is enabled depends on the factory's minimum level, changeable at
 * any time, and on each sink's own minimum; a logger with no sinks is disabled. Further tests show
 * that disabled calls never format, that an error passed first becomes the entry's `Exception`
 * text, that no sink or formatter failure escapes, that loggers outlive their factory, and that
 * concurrent logging loses nothing.
 */
#include "Morvantel.Platform/Logging/Logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Logging/LoggerFactory.h"
#include "Support/CapturingLogSink.h"

namespace morvantel::platform::logging {

// The macro declares a callable with a fixed level, template and argument types. It is called as
// `LogDaemonStarting(logger, args...)`, optionally with an error before the arguments, as at 420.
MORVANTEL_LOG_METHOD(LogDaemonStarting, Information,
                     "morvantel daemon '{Name}' starting, connecting to {ServerUrl}", std::string_view,
                     std::string_view);
MORVANTEL_LOG_METHOD(LogAgentExited, Information, "Agent {AgentId} exited with code {ExitCode}",
                     std::string_view, int);
MORVANTEL_LOG_METHOD(LogLaunchFailed, Error, "Failed to launch agent {AgentId}", std::string_view);
MORVANTEL_LOG_METHOD(
    LogAgentStuck, Warning,
    "Agent {AgentId} stuck in Starting for {Seconds:F1}s with no output (PID={Pid}, exited={Exited}), "
    "terminating",
    std::string_view, double, int, bool);
MORVANTEL_LOG_METHOD(LogNoArguments, Debug, "Nothing to say");

// Logging methods may also be members, as a class's own log lines.
struct Runner {
  static constexpr LogMethod<std::string_view> LogStopping{LogLevel::Information, "LogStopping",
                                                           "Stopping {Name}"};
};

namespace {

using testing::CapturedLogs;
using testing::CapturingLogSink;

// The id is computed at compile time from the name alone. An empty name gives 0, the same id plain
// templates get.
static_assert(EventIdFromName("LogDaemonStarting") == 493241027);
static_assert(LogDaemonStarting.Id == 493241027);
static_assert(EventIdFromName("") == 0);

// Counts how often it is rendered, to prove that disabled calls do not format.
struct Probe {
  // It is `mutable` because `ToLogString` receives a const reference and must still count.
  mutable int rendered = 0;
};
// The logger renders a `Probe` through this overload, so `rendered` equals the number of times the
// value was actually formatted.
std::string ToLogString(const Probe& probe) {
  ++probe.rendered;
  return "probe";
}

struct Exploding {};
std::string ToLogString(const Exploding&) {
  throw std::runtime_error("formatter failure");
}

class ThrowingSink final : public ILogSink {
 public:
  // It fails on every write. It is added first at 452 so the test can show that the following sink
  // still receives each entry.
  void Write(const LogEntry&) override { throw std::runtime_error("disk full"); }
};

TEST(Logger, LoggingMethodCarriesEventNameIdTemplateAndNamedArguments) {
  CapturedLogs logs;
  const Logger logger = logs.CreateLogger("morvantel.Daemon");
  // The placeholder names `Name` and `ServerUrl` become the argument names, each stored with its
  // rendered text.
  LogDaemonStarting(logger, "laptop", std::string("https://h"));

  const auto entries = logs.Sink().Entries();
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  EXPECT_EQ(e.Level, LogLevel::Information);
  EXPECT_EQ(e.Category, "morvantel.Daemon");
  EXPECT_EQ(e.EventName, "LogDaemonStarting");
  EXPECT_EQ(e.EventId, 493241027);
  EXPECT_EQ(e.Template, "morvantel daemon '{Name}' starting, connecting to {ServerUrl}");
  EXPECT_EQ(e.Message, "morvantel daemon 'laptop' starting, connecting to https://h");
  EXPECT_EQ(e.Argument("Name"), "laptop");
  EXPECT_EQ(e.Argument("ServerUrl"), "https://h");
  EXPECT_TRUE(e.Exception.empty());
  // The timestamp is taken when the call is made; the one-minute bound only allows for a slow test
  // run.
  const auto age = std::chrono::system_clock::now() - e.Timestamp;
  EXPECT_LT(age, std::chrono::minutes(1));

  Runner::LogStopping(logger, "laptop");
  const auto stopping = logs.Sink().WithEvent("LogStopping");
  ASSERT_EQ(stopping.size(), 1u);
  EXPECT_EQ(stopping[0].Message, "Stopping laptop");
  EXPECT_EQ(stopping[0].EventId, EventIdFromName("LogStopping"));
}

TEST(Logger, FormatsFixedDecimalsAndBooleansInsideATemplate) {
  CapturedLogs logs;
  // 12.345 under F1 gives 12.3, and a bool renders as False. The stored argument is that formatted
  // text, not the raw double.
  LogAgentStuck(logs.CreateLogger(), "a1", 12.345, 4242, false);
  EXPECT_EQ(logs.Sink().Messages().at(0),
            "Agent a1 stuck in Starting for 12.3s with no output (PID=4242, exited=False), terminating");
  EXPECT_EQ(logs.Sink().Entries().at(0).Argument("Seconds"), "12.3");
}

TEST(Logger, PlainTemplatesHaveNoEventNameAndIdZero) {
  CapturedLogs logs;
  const Logger logger = logs.CreateLogger("c");
  // A plain call with no format spec prints 2.5 in its shortest form.
  logger.Warning("Connection attempt {Attempt} failed, retrying in {Delay}s", 3, 2.5);
  logger.Log(LogLevel::Error, "Tick failed");
  const auto entries = logs.Sink().Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Message, "Connection attempt 3 failed, retrying in 2.5s");
  EXPECT_EQ(entries[0].Level, LogLevel::Warning);
  EXPECT_EQ(entries[0].EventId, 0);
  EXPECT_EQ(entries[0].EventName, "");
  EXPECT_EQ(entries[1].Level, LogLevel::Error);
}

TEST(Logger, MinimumLevelIsInformationByDefaultAndConfigurable) {
  LoggerFactory factory;
  EXPECT_EQ(factory.MinimumLevel(), LogLevel::Information);
  auto sink = std::make_shared<CapturingLogSink>();
  factory.AddSink(sink);
  const Logger logger = factory.CreateLogger("c");
  // The factory's default minimum is `Information`, so `Debug` is off even though a sink is
  // attached.
  EXPECT_FALSE(logger.IsEnabled(LogLevel::Debug));
  EXPECT_TRUE(logger.IsEnabled(LogLevel::Information));
  logger.Trace("t");
  logger.Debug("d");
  // `LogNoArguments` has level `Debug`, so it is dropped here and only "i" and "c" reach the sink.
  LogNoArguments(logger);
  logger.Information("i");
  logger.Critical("c");
  EXPECT_EQ(sink->Messages(), (std::vector<std::string>{"i", "c"}));

  // The new minimum reaches a logger created earlier. The count of 3 is "i", "c" and this `Debug`
  // entry.
  factory.SetMinimumLevel(LogLevel::Debug);  // applies to loggers made before
  LogNoArguments(logger);
  EXPECT_EQ(sink->Count(), 3u);
  EXPECT_EQ(sink->WithEvent("LogNoArguments").at(0).Level, LogLevel::Debug);

  // `None` turns off every level, `Critical` included.
  factory.SetMinimumLevel(LogLevel::None);
  logger.Critical("nothing");
  EXPECT_EQ(sink->Count(), 3u);
}

TEST(Logger, DisabledCallDoesNotFormatItsArguments) {
  LoggerFactory factory;  // Information
  auto sink = std::make_shared<CapturingLogSink>();
  factory.AddSink(sink);
  const Logger logger = factory.CreateLogger("c");
  Probe probe;
  logger.Debug("value {Value}", probe);
  // `Log` with an explicit level goes through the same enablement check as the named-level calls.
  logger.Log(LogLevel::Trace, "value {Value}", probe);
  EXPECT_EQ(probe.rendered, 0);
  logger.Information("value {Value}", probe);
  EXPECT_EQ(probe.rendered, 1);
  EXPECT_EQ(sink->Messages().at(0), "value probe");
}

TEST(Logger, SinkMinimumLevelsFilterPerSinkAndWithoutSinksNothingIsEnabled) {
  // The factory allows `Trace`, but a level counts as enabled only when some sink accepts it, and
  // there are no sinks yet.
  LoggerFactory factory(LogLevel::Trace);
  const Logger logger = factory.CreateLogger("c");
  EXPECT_FALSE(logger.IsEnabled(LogLevel::Critical));  // no sink yet

  auto warnings = std::make_shared<CapturingLogSink>(LogLevel::Warning);
  factory.AddSink(warnings);
  // With only a `Warning` sink attached, `Information` stays disabled even though the factory's
  // minimum is `Trace`.
  EXPECT_FALSE(logger.IsEnabled(LogLevel::Information));
  EXPECT_TRUE(logger.IsEnabled(LogLevel::Warning));

  auto everything = std::make_shared<CapturingLogSink>(LogLevel::Trace);
  factory.AddSink(everything);
  // `Debug` reaches only the `Trace` sink; `Error` passes both sink minimums and reaches both.
  logger.Debug("d");
  logger.Error("e");
  EXPECT_EQ(warnings->Messages(), (std::vector<std::string>{"e"}));
  EXPECT_EQ(everything->Messages(), (std::vector<std::string>{"d", "e"}));

  // Clearing the sinks disables a logger that already exists.
  factory.ClearSinks();
  EXPECT_FALSE(logger.IsEnabled(LogLevel::Critical));
}

TEST(Logger, AttachesErrorsGivenFirstAmongTheArguments) {
  CapturedLogs logs;
  const Logger logger = logs.CreateLogger("c");
  try {
    throw IoError("Cannot open '/x': Permission denied");
  } catch (...) {
    // An `exception_ptr` placed right after the logger becomes the entry's `Exception` and does
    // not use up a placeholder, so "a1" still fills `AgentId`.
    LogLaunchFailed(logger, std::current_exception(), "a1");
  }
  const std::runtime_error direct("direct failure");
  // An exception object passed by reference is also taken as the error. Its type name,
  // `std::runtime_error`, prefixes the text.
  logger.Error("Error {Step} for agent {AgentId}", direct, "cleanup", "a2");
  // `FromText` attaches raw text. Its newline is escaped as a backslash and n, so outside text
  // cannot start a line of its own.
  logger.Warning("From child", AttachedError::FromText("Traceback: line 1\nline 2"));
  try {
    try {
      throw std::runtime_error("inner cause\n2026-12-16 07:00:00.000 info: FAKE");
    } catch (...) {
      // For nested errors, the outer error comes first, then "\n ---> " and the inner error. The
      // inner error's own newline is escaped, so its fake log line stays on the same line.
      std::throw_with_nested(std::logic_error("outer"));
    }
  } catch (...) {
    logger.Error("Nested", std::current_exception());
  }

  const auto entries = logs.Sink().Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].Message, "Failed to launch agent a1");
  EXPECT_EQ(entries[0].EventName, "LogLaunchFailed");
  EXPECT_EQ(entries[0].Exception, "morvantel::platform::IoError: Cannot open '/x': Permission denied");
  EXPECT_EQ(entries[1].Message, "Error cleanup for agent a2");
  EXPECT_EQ(entries[1].Exception, "std::runtime_error: direct failure");
  // Text from outside stays on its line; only the breaks between nested errors are real.
  EXPECT_EQ(entries[2].Exception, "Traceback: line 1\\nline 2");
  EXPECT_EQ(
      entries[3].Exception,
      "std::logic_error: outer\n ---> std::runtime_error: inner cause\\n2026-12-16 07:00:00.000 info: FAKE");
}

TEST(Logger, NeverThrowsWhateverTheSinksOrFormattersDo) {
  LoggerFactory factory;
  auto after = std::make_shared<CapturingLogSink>();
  factory.AddSink(std::make_shared<ThrowingSink>());
  factory.AddSink(after);
  const Logger logger = factory.CreateLogger("c");
  // The compiler confirms that the logging call is `noexcept`.
  static_assert(noexcept(logger.Information("x")));
  // The unknown format Q7, the bad alignment zz and the oversized F999 each fall back to the
  // value's default form.
  EXPECT_NO_THROW(logger.Information("a {A:Q7} b {B,zz} c {C:F999}", 1, 2, 3.5));
  EXPECT_NO_THROW(logger.Information("value {Value} then {Next}", Exploding{}, 7));
  EXPECT_NO_THROW(logger.Error("unclosed {Brace", 1));
  // Three entries arrived, so the exception from the first sink did not stop delivery to the
  // second.
  ASSERT_EQ(after->Count(), 3u);  // the throwing sink did not stop the next one
  EXPECT_EQ(after->Messages()[0], "a 1 b 2 c 3.5");
  // The placeholder whose formatter threw is left literally; 7 still fills `{Next}`.
  EXPECT_EQ(after->Messages()[1], "value {Value} then 7");
  EXPECT_EQ(after->Messages()[2], "unclosed {Brace");
}

TEST(Logger, DefaultLoggerIsDisabledAndLoggersOutliveTheirFactory) {
  // A default-constructed logger has no factory. It is disabled, its category is empty, and its
  // calls do nothing.
  const Logger none;
  EXPECT_FALSE(none.IsEnabled(LogLevel::Critical));
  EXPECT_EQ(none.Category(), "");
  none.Critical("goes nowhere {X}", 1);

  auto sink = std::make_shared<CapturingLogSink>();
  Logger survivor;
  {
    LoggerFactory factory;
    factory.AddSink(sink);
    // The copied logger keeps what it needs to reach its sinks, so logging after the factory's
    // scope still arrives.
    survivor = factory.CreateLogger("late");
  }
  survivor.Information("after the factory");
  EXPECT_EQ(sink->Messages().at(0), "after the factory");
  EXPECT_EQ(survivor.Category(), "late");
}

TEST(Logger, ConcurrentLoggersDeliverEveryEntryWhole) {
  CapturedLogs logs;
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Logger logger = logs.CreateLogger("thread." + std::to_string(t));
      for (int i = 0; i < kEach; ++i) LogAgentExited(logger, "agent", i);
    });
  }
  // Sinks may be added while others log.
  logs.Factory().AddSink(std::make_shared<CapturingLogSink>());
  for (auto& thread : threads) thread.join();
  const auto entries = logs.Sink().Entries();
  // 8 threads times 2000 entries makes 16000. The sink added during logging must not cost the
  // original sink any entry.
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> perThread(kThreads, 0);
  for (const auto& e : entries) {
    ASSERT_TRUE(e.Message.starts_with("Agent agent exited with code ")) << e.Message;
    // `substr(7)` skips "thread." in the category and leaves the thread's index.
    ++perThread.at(std::stoi(e.Category.substr(7)));
  }
  for (int count : perThread) EXPECT_EQ(count, kEach);
}

}  // namespace
}  // namespace morvantel::platform::logging
