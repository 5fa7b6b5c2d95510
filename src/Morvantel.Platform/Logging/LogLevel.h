#pragma once
// Severity of a log entry, in increasing order. `None` only serves as a minimum level that lets nothing
// through.

#include <string_view>

namespace morvantel::platform::logging {

enum class LogLevel : int {
  Trace = 0,
  Debug = 1,
  Information = 2,
  Warning = 3,
  Error = 4,
  Critical = 5,
  None = 6,
};

// The five-character tag of the log file and console lines: "trce:", "dbug:", "info:", "warn:", "fail:",
// "crit:", and "    :" (four blanks and a colon) for any other value.
std::string_view LevelTag(LogLevel level) noexcept;

// "Trace", "Debug", "Information", "Warning", "Error", "Critical", "None" (other values: "Unknown").
std::string_view LevelName(LogLevel level) noexcept;

}  // namespace morvantel::platform::logging
