#include "Morvantel.Cli.Daemon/RollingFileLoggerProvider.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Morvantel.Cli.Core/Config/StandardError.h"
#include "Morvantel.Platform/Core/IoErrors.h"
#include "Morvantel.Platform/Fs/WriteAll.h"
#include "Morvantel.Platform/Logging/LogEntry.h"
#include "Morvantel.Platform/Logging/LogFormatting.h"

namespace morvantel::daemon {
namespace {

using platform::fs::UniqueFd;
using platform::logging::LogLevel;

constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;

UniqueFd OpenFile(const std::filesystem::path& path, int flags) noexcept {
  for (;;) {
    // Only its owner may read it: a log holds paths, agent ids and what the server sent.
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd >= 0 || errno != EINTR) return UniqueFd(fd);
  }
}

// The errno of the failure; 0 once the folder exists (or the path names none).
int MakeFolderOf(const std::filesystem::path& path) noexcept {
  try {
    std::error_code error;
    if (const auto folder = path.parent_path(); !folder.empty())
      std::filesystem::create_directories(folder, error);
    return error.value();
  } catch (...) {
    return ENOMEM;
  }
}

std::int64_t LengthOf(int fd) noexcept {
  struct stat status {};
  return ::fstat(fd, &status) == 0 ? static_cast<std::int64_t>(status.st_size) : 0;
}

// The line without its time stamp, which is put in front under the lock.
std::string LineTail(std::string_view category, LogLevel level, std::string_view message) {
  const std::string_view tag = RollingFileLoggerProvider::LevelTag(level);
  std::string tail;
  tail.reserve(1 + tag.size() + 1 + category.size() + 2 + message.size() + 1);
  tail.append(" ").append(tag).append(" ").append(category).append("  ").append(message).append("\n");
  return tail;
}

}  // namespace

bool RollingFileLoggerProvider::FileLogger::IsEnabled(LogLevel level) const noexcept {
  return level >= LogLevel::Information;
}

void RollingFileLoggerProvider::FileLogger::Log(LogLevel level, std::string_view message,
                                                std::string_view errorText) const noexcept {
  if (!IsEnabled(level)) return;
  if (errorText.empty()) {
    provider_->Write(category_, level, message);
    return;
  }
  try {
    std::string withError(message);
    withError.append("\n").append(errorText);
    provider_->Write(category_, level, withError);
  } catch (...) {
    // out of memory: the entry is lost, the caller goes on
  }
}

RollingFileLoggerProvider::RollingFileLoggerProvider(std::filesystem::path path, std::int64_t maxBytes,
                                                     const platform::IClock& clock)
    : path_(std::move(path)), backupPath_(path_.native() + ".1"), maxBytes_(maxBytes), clock_(clock) {
  if (const int error = MakeFolderOf(path_); error != 0)
    platform::ThrowIoError("Cannot create the log folder", path_.parent_path(), error);
  UniqueFd opened = OpenFile(path_, kAppendFlags);
  if (!opened) platform::ThrowIoError("Cannot open the log file", path_, errno);
  file_ = std::move(opened);
  length_ = LengthOf(file_.get());
}

RollingFileLoggerProvider::~RollingFileLoggerProvider() {
  Dispose();
}

RollingFileLoggerProvider::FileLogger RollingFileLoggerProvider::CreateLogger(std::string_view category) {
  return FileLogger(*this, std::string(category));
}

void RollingFileLoggerProvider::Write(std::string_view category, LogLevel level,
                                      std::string_view message) noexcept {
  try {
    const std::string tail = LineTail(category, level, message);
    const std::lock_guard lock(mutex_);
    if (!file_) return;
    // The time is taken under the lock so that the stamps never go backwards down the file.
    std::string line = platform::logging::FormatLocalTimestamp(clock_.UtcNow());
    line.append(tail);
    WriteLocked(line);
    TryRotate();
  } catch (...) {
    // out of memory or a failing clock: the entry is lost, the caller goes on
  }
}

void RollingFileLoggerProvider::Write(const platform::logging::LogEntry& entry) noexcept {
  if (entry.Level < LogLevel::Information) return;
  if (!entry.HasException()) {
    Write(entry.Category, entry.Level, entry.Message);
    return;
  }
  try {
    std::string withError = entry.Message;
    withError.append("\n").append(entry.Exception);
    Write(entry.Category, entry.Level, withError);
  } catch (...) {
    // out of memory: the entry is lost
  }
}

std::string_view RollingFileLoggerProvider::LevelTag(LogLevel level) noexcept {
  return platform::logging::LevelTag(level);
}

void RollingFileLoggerProvider::Dispose() noexcept {
  const std::lock_guard lock(mutex_);
  file_.reset();
}

void RollingFileLoggerProvider::WriteLocked(std::string_view line) noexcept {
  // A full disk or an I/O error loses the rest of this entry; the next entry tries again.
  const auto written = platform::fs::WriteAll(file_.get(), line);
  length_ += static_cast<std::int64_t>(written.Written);
}

void RollingFileLoggerProvider::TryRotate() noexcept {
  if (!file_ || length_ <= maxBytes_) return;
  // Whatever step failed, the old file is closed by now; the reopen keeps the log going through a failure
  // that may pass (the backup's place taken, a full disk), and rotation is tried again after the next entry.
  if (!RotateOnce()) ReopenForAppend();
}

bool RollingFileLoggerProvider::RotateOnce() noexcept {
  file_.reset();
  if (::unlink(backupPath_.c_str()) != 0 && errno != ENOENT) return false;
  if (::rename(path_.c_str(), backupPath_.c_str()) != 0) return false;
  UniqueFd fresh = OpenFile(path_, kAppendFlags | O_TRUNC);
  if (!fresh) return false;
  file_ = std::move(fresh);
  length_ = 0;
  return true;
}

bool RollingFileLoggerProvider::ReopenForAppend() noexcept {
  UniqueFd reopened = OpenFile(path_, kAppendFlags);
  int error = errno;
  if (!reopened && error == ENOENT) {
    // The folder went away under the running daemon (a clean-up of old logs): make it again and go on.
    error = MakeFolderOf(path_);
    if (error == 0) {
      reopened = OpenFile(path_, kAppendFlags);
      error = errno;
    }
  }
  if (!reopened) {
    try {
      core::WriteStandardErrorLine("morvantel-daemon: file logging stopped: cannot reopen the log file '" +
                                   path_.string() + "': " + std::generic_category().message(error));
    } catch (...) {
      // Out of memory: the log stops without its line.
    }
    return false;  // silent from now on
  }
  length_ = LengthOf(reopened.get());
  file_ = std::move(reopened);
  return true;
}

}  // namespace morvantel::daemon
