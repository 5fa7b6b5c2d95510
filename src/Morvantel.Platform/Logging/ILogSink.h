#pragma once
// Where log entries go. A `LoggerFactory` fans every enabled entry out to each of its sinks.

#include "Morvantel.Platform/Logging/LogEntry.h"
#include "Morvantel.Platform/Logging/LogLevel.h"

namespace morvantel::platform::logging {

class ILogSink {
 public:
  virtual ~ILogSink() = default;

  // The lowest level this sink takes; asked once, when the sink is added to a factory. Entries below it never
  // reach `Write` and, when no sink wants them, are not even formatted.
  virtual LogLevel MinimumLevel() const noexcept { return LogLevel::Trace; }

  // Writes one entry whole. Called from any thread, possibly concurrently: the sink serialises its own output
  // (one write per entry). It may throw; the facade catches and drops the failure, so a log call never
  // throws.
  virtual void Write(const LogEntry& entry) = 0;
};

}  // namespace morvantel::platform::logging
