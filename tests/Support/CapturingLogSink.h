#pragma once
// A log sink that records every entry it gets, for tests that check what a component logged.
//
//   morvantel::testing::CapturedLogs logs;                    // a LoggerFactory (minimum Trace) + this sink
//   Component component(logs.CreateLogger("morvantel.Component"));
//   ...
//   EXPECT_TRUE(logs.Sink().ContainsMessage("Agent a1 exited with code 0"));
//   auto entry = logs.Sink().WaitFor([](auto& e) { return e.EventName == "LogAgentExited"; }, 2s);
//
// Thread-safe: components may log from any thread while the test reads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Morvantel.Platform/Logging/ILogSink.h"
#include "Morvantel.Platform/Logging/LoggerFactory.h"

namespace morvantel::testing {

// An owned copy of one entry.
struct CapturedLogEntry {
  std::chrono::system_clock::time_point Timestamp;
  platform::logging::LogLevel Level = platform::logging::LogLevel::Information;
  std::string Category;
  std::int32_t EventId = 0;
  std::string EventName;
  std::string Template;
  std::string Message;
  std::vector<std::pair<std::string, std::string>> Arguments;  // placeholder name, rendered value
  std::string Exception;                                       // empty: no error attached

  // The rendered value of the first argument named `name`, or nothing.
  std::optional<std::string> Argument(std::string_view name) const;
};

class CapturingLogSink final : public platform::logging::ILogSink {
 public:
  explicit CapturingLogSink(platform::logging::LogLevel minimumLevel = platform::logging::LogLevel::Trace);

  platform::logging::LogLevel MinimumLevel() const noexcept override { return minimumLevel_; }
  void Write(const platform::logging::LogEntry& entry) override;

  std::vector<CapturedLogEntry> Entries() const;
  std::size_t Count() const;
  std::vector<std::string> Messages() const;
  bool ContainsMessage(std::string_view part) const;
  std::vector<CapturedLogEntry> WithEvent(std::string_view eventName) const;
  std::vector<CapturedLogEntry> AtLevel(platform::logging::LogLevel level) const;

  // The first entry (recorded or still to come) for which `predicate` holds, or nothing after `timeout`.
  std::optional<CapturedLogEntry> WaitFor(const std::function<bool(const CapturedLogEntry&)>& predicate,
                                          std::chrono::milliseconds timeout) const;

  void Clear();

 private:
  platform::logging::LogLevel minimumLevel_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<CapturedLogEntry> entries_;  // guarded by mutex_
};

// A logger factory whose only sink is a CapturingLogSink.
class CapturedLogs {
 public:
  explicit CapturedLogs(platform::logging::LogLevel minimumLevel = platform::logging::LogLevel::Trace);

  platform::logging::Logger CreateLogger(std::string_view category = "test") const {
    return factory_.CreateLogger(category);
  }
  platform::logging::LoggerFactory& Factory() { return factory_; }
  CapturingLogSink& Sink() const { return *sink_; }

 private:
  std::shared_ptr<CapturingLogSink> sink_;
  platform::logging::LoggerFactory factory_;
};

}  // namespace morvantel::testing
