#pragma once
// One log entry as a sink receives it. Every view is valid only during `ILogSink::Write`: copy what you keep.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Morvantel.Platform/Logging/LogLevel.h"

namespace morvantel::platform::logging {

// One named argument of the template: its placeholder name and the text it was rendered as in the message.
struct LogArgument {
  std::string_view Name;
  std::string Value;
};

struct LogEntry {
  std::chrono::system_clock::time_point Timestamp;  // taken once, when the entry was made
  LogLevel Level = LogLevel::Information;
  std::string_view Category;
  std::int32_t EventId = 0;            // 0 for plain templates
  std::string_view EventName;          // empty for plain templates
  std::string_view Template;           // the message template as declared
  std::string Message;                 // the rendered message
  std::vector<LogArgument> Arguments;  // one per placeholder, in template order
  std::string Exception;  // the attached error's full text (type, message, nested errors); empty: none

  bool HasException() const noexcept { return !Exception.empty(); }
};

}  // namespace morvantel::platform::logging
