#pragma once
// The daemon's log sink for --log-file: every entry of information level and above goes to one text file that
// is kept near a size limit. After an entry is written, a file now strictly larger than the limit becomes the
// single backup "<path>.1" (replacing the previous one) and a new, empty file is started; so the entry that
// crossed the limit is the last one of the backup.
//
// Line format, "\n" line ends:
//
//   2026-01-02 03:04:05.678 info: morvantel.Daemon  morvantel daemon 'laptop' starting, connecting to ...
//
// the local time "yyyy-MM-dd HH:mm:ss.fff" (milliseconds truncated) taken when the entry is written, a blank,
// the level tag, a blank, the category, two blanks and the message; an attached error's text follows on
// the next lines, without a time prefix.
//
// Promises: thread-safe; each entry is built whole and written with one write loop under one lock that also
// covers rotation and disposal, so entries of concurrent threads never interleave and rotation falls between
// two entries. Every entry reaches the file before the call returns (no buffer, no background writer).
// Writing never throws: when a rotation fails in any way, the sink reopens the log file for appending and
// keeps writing there (trying the rotation again after each entry), making the file's folder again when it
// is gone; when that reopen fails too, it says so in one line on standard error and stays silent for the
// rest of the process. Entries written after `Dispose` are dropped.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "Morvantel.Platform/Async/Clock.h"
#include "Morvantel.Platform/Fs/UniqueFd.h"
#include "Morvantel.Platform/Logging/ILogSink.h"
#include "Morvantel.Platform/Logging/LogLevel.h"

namespace morvantel::daemon {

class RollingFileLoggerProvider final : public platform::logging::ILogSink {
 public:
  static constexpr std::int64_t DefaultMaxBytes = 10'485'760;

  // A logger of one category that writes straight to its provider, which must outlive it.
  class FileLogger {
   public:
    // True for information, warning, error and critical.
    bool IsEnabled(platform::logging::LogLevel level) const noexcept;
    // Writes one entry; `errorText` (when not empty) goes on the lines after the message. Trace and debug
    // entries are dropped. Never throws.
    void Log(platform::logging::LogLevel level, std::string_view message,
             std::string_view errorText = {}) const noexcept;
    const std::string& Category() const noexcept { return category_; }

   private:
    friend class RollingFileLoggerProvider;
    FileLogger(RollingFileLoggerProvider& provider, std::string category)
        : provider_(&provider), category_(std::move(category)) {}
    RollingFileLoggerProvider* provider_;
    std::string category_;
  };

  // Creates the file's folder (with missing parents) when the path names one and opens the file for
  // appending, creating it when missing, readable and writable by its owner only (0600, as a rotation's new
  // file); an existing file is never truncated and keeps its mode. A bare file name is relative to
  // the current folder. Throws IoError when the folder or the file cannot be made or opened. The clock gives
  // the time of each line; it must outlive the provider.
  RollingFileLoggerProvider(std::filesystem::path path, std::int64_t maxBytes,
                            const platform::IClock& clock = platform::SystemClock::Instance());
  ~RollingFileLoggerProvider() override;
  RollingFileLoggerProvider(const RollingFileLoggerProvider&) = delete;
  RollingFileLoggerProvider& operator=(const RollingFileLoggerProvider&) = delete;

  FileLogger CreateLogger(std::string_view category);

  // Writes one entry (see the line format above) and rotates when the file is now past the limit. Writes any
  // level it is given; the level filter belongs to the loggers and to `MinimumLevel`.
  void Write(std::string_view category, platform::logging::LogLevel level, std::string_view message) noexcept;

  // The sink face for the logging facade: information and above; the entry's attached error is appended.
  platform::logging::LogLevel MinimumLevel() const noexcept override {
    return platform::logging::LogLevel::Information;
  }
  void Write(const platform::logging::LogEntry& entry) noexcept override;

  // "trce:", "dbug:", "info:", "warn:", "fail:", "crit:", or "    :" for any other value.
  static std::string_view LevelTag(platform::logging::LogLevel level) noexcept;

  // Closes the file; later entries are dropped. A second call does nothing.
  void Dispose() noexcept;

  const std::filesystem::path& Path() const noexcept { return path_; }
  std::int64_t MaxBytes() const noexcept { return maxBytes_; }

 private:
  // All of these run under mutex_.
  void WriteLocked(std::string_view line) noexcept;
  void TryRotate() noexcept;
  bool RotateOnce() noexcept;
  bool ReopenForAppend() noexcept;

  const std::filesystem::path path_;
  const std::filesystem::path backupPath_;
  const std::int64_t maxBytes_;
  const platform::IClock& clock_;

  std::mutex mutex_;
  platform::fs::UniqueFd file_;  // guarded by mutex_; closed after a failed reopen or Dispose
  std::int64_t length_ = 0;      // guarded by mutex_; the file's length, kept from our own writes
};

}  // namespace morvantel::daemon
