#pragma once
// Creates a logger per category and fans every enabled entry out to its sinks.
//
// Promises: thread-safe (sinks may be added while other threads log; an entry goes to the sinks present when
// it was made). The minimum level defaults to Information. With no sink, every level is disabled. Loggers
// keep the sinks alive after the factory is gone.

#include <memory>
#include <string_view>

#include "Morvantel.Platform/Logging/ILogSink.h"
#include "Morvantel.Platform/Logging/LogLevel.h"
#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::platform::logging {

class LoggerFactory {
 public:
  explicit LoggerFactory(LogLevel minimumLevel = LogLevel::Information);
  ~LoggerFactory();
  LoggerFactory(const LoggerFactory&) = delete;
  LoggerFactory& operator=(const LoggerFactory&) = delete;

  // Entries below this level are dropped before any formatting, for every logger of this factory.
  void SetMinimumLevel(LogLevel level);
  LogLevel MinimumLevel() const noexcept;

  // Adds a sink; it receives entries at or above both the factory's minimum and its own `MinimumLevel()`.
  void AddSink(std::shared_ptr<ILogSink> sink);
  // Removes every sink (start-up replaces any default sink by exactly one of its own).
  void ClearSinks();

  Logger CreateLogger(std::string_view category) const;

 private:
  std::shared_ptr<detail::LoggerShared> shared_;
};

}  // namespace morvantel::platform::logging
