/*
 * Formats each log entry as one block of text and writes it to a borrowed descriptor. FormatEntry
 * builds the whole text without any lock; Write then holds writeMutex_ only around the write, so
 * entries from concurrent threads come out one after another. Write failures are not reported.
 */
#include "Morvantel.Platform/Logging/ConsoleLogSink.h"

#include <fmt/format.h>

#include "Morvantel.Platform/Fs/WriteAll.h"
#include "Morvantel.Platform/Logging/LogFormatting.h"

namespace morvantel::platform::logging {

ConsoleLogSink::ConsoleLogSink(int fd, LogLevel minimumLevel) noexcept
    : fd_(fd), minimumLevel_(minimumLevel) {}

std::string ConsoleLogSink::FormatEntry(const LogEntry& entry) {
  std::string line = FormatLocalTimestamp(entry.Timestamp);
  // The 32 spare bytes cover the level tag, event id, blanks, brackets and newlines.
  line.reserve(line.size() + entry.Category.size() + entry.Message.size() + entry.Exception.size() + 32);
  fmt::format_to(std::back_inserter(line), " {} {}[{}] ", LevelTag(entry.Level), entry.Category,
                 entry.EventId);
  line.append(entry.Message).push_back('\n');
  if (entry.HasException()) line.append(entry.Exception).push_back('\n');
  return line;
}

void ConsoleLogSink::Write(const LogEntry& entry) {
  const std::string text = FormatEntry(entry);
  // Formatting happens before the lock, keeping other writers waiting only for the write itself.
  std::lock_guard lock(writeMutex_);
  // A closed or broken standard output loses the entry; the daemon goes on.
  fs::WriteAll(fd_, text);
}

}  // namespace morvantel::platform::logging
