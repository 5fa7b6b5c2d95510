/*
 * Maps each LogLevel to the fixed text that sinks print: a five-character tag and a full name.
 */
#include "Morvantel.Platform/Logging/LogLevel.h"

namespace morvantel::platform::logging {

std::string_view LevelTag(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Trace:
      return "trce:";
    case LogLevel::Debug:
      return "dbug:";
    case LogLevel::Information:
      return "info:";
    case LogLevel::Warning:
      return "warn:";
    case LogLevel::Error:
      return "fail:";
    case LogLevel::Critical:
      return "crit:";
    // None and any value cast from outside the enum get this blank tag, while LevelName still
    // names None.
    default:
      return "    :";
  }
}

std::string_view LevelName(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Trace:
      return "Trace";
    case LogLevel::Debug:
      return "Debug";
    case LogLevel::Information:
      return "Information";
    case LogLevel::Warning:
      return "Warning";
    case LogLevel::Error:
      return "Error";
    case LogLevel::Critical:
      return "Critical";
    case LogLevel::None:
      return "None";
    // Reached only for integers outside 0..6 cast to LogLevel.
    default:
      return "Unknown";
  }
}

}  // namespace morvantel::platform::logging
