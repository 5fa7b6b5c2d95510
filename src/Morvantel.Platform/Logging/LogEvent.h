#pragma once
// The fixed description of one kind of log line: level, event name and message template. Declared once as a
// constant (usually through `LogMethod`, see Logger.h) and passed to `Logger::Log`.

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "Morvantel.Platform/Logging/LogLevel.h"

namespace morvantel::platform::logging {

// The event id of a named event: the 32-bit FNV-1a hash of the name's bytes, read as a signed 32-bit number,
// made non-negative (`LogDaemonStarting` gives 493241027). An empty name gives 0, the id of plain templates.
// Evaluated at compile time for constant events; a name whose hash is INT32_MIN fails to compile there (and
// gives INT32_MAX at run time).
constexpr std::int32_t EventIdFromName(std::string_view name) {
  if (name.empty()) return 0;
  std::uint32_t hash = 2166136261u;
  for (char c : name) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 16777619u;
  }
  const auto signedHash = static_cast<std::int32_t>(hash);
  if (signedHash == INT32_MIN) {
    if (std::is_constant_evaluated()) throw "event id would overflow";  // a compile error for constant events
    return INT32_MAX;
  }
  return signedHash < 0 ? -signedHash : signedHash;
}

// Templates use named placeholders ("Agent {AgentId} exited with code {ExitCode}") filled by position from
// the arguments; "{{" and "}}" stand for braces; "{Seconds:F1}" carries a format (see MessageTemplate.h).
// The name and template are views: give them static storage (string literals).
struct LogEvent {
  LogLevel Level = LogLevel::Information;
  std::string_view
      Name;  // the event name, also the logging method's name ("LogDaemonStarting"); may be empty
  std::string_view Template;  // the message template
  std::int32_t Id = 0;        // EventIdFromName(Name)

  constexpr LogEvent() = default;
  constexpr LogEvent(LogLevel level, std::string_view name, std::string_view messageTemplate)
      : Level(level), Name(name), Template(messageTemplate), Id(EventIdFromName(name)) {}
};

}  // namespace morvantel::platform::logging
