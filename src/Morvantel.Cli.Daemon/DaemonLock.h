#pragma once
// The per-name lock that keeps a second daemon of the same (cleaned) name from running on this machine, held
// for the daemon's whole life, and the pid file beside it.
//
// The hold is an open-file-description lock (fcntl F_OFD_SETLK, a write lock over the whole file) on the lock
// file, opened O_CLOEXEC and never truncated at open. The kernel drops it when the descriptor is closed or
// the process ends in any way, so a lock file left by a crashed daemon never blocks a later start; a program
// started as a child never inherits it. Another open in the same process conflicts too. Other programs that
// inspect the lock must use the same lock family (F_OFD_GETLK tests it without taking it) and must never
// delete the lock file.
//
// Files: "<name>.lock" holds the instance id, 32 lower-case hex digits and "\n" (33 bytes), rewritten in
// place while held and left on disk at release; "<name>.pid" holds the process id, "\n" and the process start
// time in UTC as 100 ns ticks since 0001-01-01 (only the id when the start time cannot be read), no final
// line end.
//
// Not thread-safe: taken once and released once on the start-up flow.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "Morvantel.Platform/Fs/UniqueFd.h"

namespace morvantel::daemon {

class DaemonLock {
 public:
  // Takes the lock of `name` in the account's lock folder (DaemonLockPaths::LockDirectory), creating the
  // folder. Nothing when another open description (another daemon) holds it. Throws IoError with the
  // system's reason for every other failure (a read-only file system, no access, no lock support, no home
  // folder, a symbolic link in place of the lock file), and when writing the instance id or the pid file
  // fails (the lock is then released again).
  static std::optional<DaemonLock> TryAcquire(std::string_view name);
  // The same in a given lock folder: the seam through which tests keep out of the account's own folder.
  static std::optional<DaemonLock> TryAcquire(std::string_view name,
                                              const std::filesystem::path& lockDirectory);

  ~DaemonLock();
  DaemonLock(DaemonLock&& other) noexcept;
  DaemonLock& operator=(DaemonLock&& other) noexcept;
  DaemonLock(const DaemonLock&) = delete;
  DaemonLock& operator=(const DaemonLock&) = delete;

  // Releases the lock: deletes the pid file when it still names this process, then closes the lock file
  // (which stays on disk). In that order, so a successor that takes the freed lock never loses its pid file.
  // Failures are ignored; a second call does nothing.
  void Dispose() noexcept;
  bool IsDisposed() const noexcept { return disposed_; }

  const std::string& InstanceId() const noexcept { return instanceId_; }
  const std::filesystem::path& LockFilePath() const noexcept { return lockPath_; }
  const std::filesystem::path& PidFilePath() const noexcept { return pidPath_; }

  // Whether the pid file's first non-blank line is this process's id (lenient integer form). False when the
  // file is missing, unreadable or malformed.
  static bool PidFileMatchesCurrentProcess(const std::filesystem::path& pidPath) noexcept;

  // Replaces the pid file whole with this process's id and start time. Throws IoError on failure.
  static void WritePidFile(const std::filesystem::path& pidPath);

  // This process's start time in UTC as 100 ns ticks since 0001-01-01: boot time ("btime" of /proc/stat)
  // plus the start time in clock ticks (field 22 of /proc/self/stat). Deterministic, 10 ms resolution, so a
  // reader can recompute it to tell a reused process id. Nothing when /proc cannot be read.
  static std::optional<std::int64_t> ProcessStartTicks() noexcept;
  // The same for the process `pid`; nothing when it is gone.
  static std::optional<std::int64_t> ProcessStartTicks(pid_t pid) noexcept;

 private:
  DaemonLock(platform::fs::UniqueFd lockFile, std::filesystem::path lockPath, std::filesystem::path pidPath,
             std::string instanceId) noexcept;

  platform::fs::UniqueFd lockFile_;
  std::filesystem::path lockPath_;
  std::filesystem::path pidPath_;
  std::string instanceId_;
  bool disposed_ = false;
};

}  // namespace morvantel::daemon
