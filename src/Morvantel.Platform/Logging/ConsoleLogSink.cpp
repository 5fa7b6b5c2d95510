#include "Morvantel.Platform/Logging/ConsoleLogSink.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "Morvantel.Platform/Logging/LogFormatting.h"

namespace morvantel::platform::logging {

ConsoleLogSink::ConsoleLogSink(int fd, LogLevel minimumLevel) noexcept
    : fd_(fd), minimumLevel_(minimumLevel) {}

std::string ConsoleLogSink::FormatEntry(const LogEntry& entry) {
  std::string line = FormatLocalTimestamp(entry.Timestamp);
  line.reserve(line.size() + entry.Category.size() + entry.Message.size() + entry.Exception.size() + 32);
  fmt::format_to(std::back_inserter(line), " {} {}[{}] ", LevelTag(entry.Level), entry.Category,
                 entry.EventId);
  line.append(entry.Message).push_back('\n');
  if (entry.HasException()) line.append(entry.Exception).push_back('\n');
  return line;
}

void ConsoleLogSink::Write(const LogEntry& entry) {
  const std::string text = FormatEntry(entry);
  std::lock_guard lock(writeMutex_);
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd_, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or broken standard output: the entry is lost, the daemon goes on
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace morvantel::platform::logging
