#pragma once
// The console sink (the daemon logs here when it has no log file): one line per entry on standard output,
//
//   2026-12-15 10:00:00.123 info: morvantel.Daemon[493241027] morvantel daemon 'x' starting, connecting to
//   ...
//
// that is the local time "yyyy-MM-dd HH:mm:ss.fff", a blank, the level tag, a blank, the category, the event
// id in brackets, a blank and the message; an attached error follows on the next line(s). Lines end in "\n".
//
// Promises: each entry is written whole with one write loop under the sink's lock, so entries of concurrent
// threads never interleave. Write failures (a closed pipe: SIGPIPE is ignored process-wide) are dropped.

#include <mutex>
#include <string>

#include "Morvantel.Platform/Logging/ILogSink.h"

namespace morvantel::platform::logging {

class ConsoleLogSink final : public ILogSink {
 public:
  // `fd` is borrowed, never closed (standard output by default; tests pass a pipe or a file).
  explicit ConsoleLogSink(int fd = 1, LogLevel minimumLevel = LogLevel::Trace) noexcept;

  LogLevel MinimumLevel() const noexcept override { return minimumLevel_; }
  void Write(const LogEntry& entry) override;

  // The text written for one entry, final "\n" included.
  static std::string FormatEntry(const LogEntry& entry);

 private:
  int fd_;
  LogLevel minimumLevel_;
  std::mutex writeMutex_;  // one entry at a time on fd_
};

}  // namespace morvantel::platform::logging
