/*
 * Keeps one daemon per name running: the returned DaemonLock holds an open-file-description write
 * lock over the whole lock file, and a pid file says which process holds it. TryAcquire creates
 * the folder and opens the file without following a link. It takes the lock without waiting,
 * giving nothing when another holder has it. It then writes a fresh instance id into the lock
 * file, and the pid with its start time when known into the pid file. Dispose removes the pid file
 * only when it names this process, then lets the descriptor go. Moves mark the source disposed, so
 * only one object releases.
 */
#include "Morvantel.Cli.Daemon/DaemonLock.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "Morvantel.Cli.Core/DaemonLockPaths.h"
#include "Morvantel.Cli.Core/InvariantText.h"
#include "Morvantel.Platform/Core/IoErrors.h"
#include "Morvantel.Platform/Core/RandomBytes.h"
#include "Morvantel.Platform/Fs/AtomicReplace.h"
#include "Morvantel.Platform/Fs/Files.h"
#include "Morvantel.Platform/Fs/WriteAll.h"
#include "Morvantel.Platform/Process/ProcStat.h"

namespace morvantel::daemon {
namespace {

using platform::ThrowIoError;
using platform::fs::UniqueFd;

// Times are counted in 100-nanosecond ticks, ten million to a second.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kUnixEpochTicks = 621'355'968'000'000'000;  // 1970-01-01 counted from 0001-01-01

std::string NewInstanceId() {
  return platform::RandomHex(16, "Cannot draw the instance id");
}

void WriteLockFileContent(int fd, const std::filesystem::path& path, std::string_view content) {
  // Truncating and rewinding makes the new id replace a previous holder's content, even a longer
  // one, rather than overwrite only its start.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
    ThrowIoError("Cannot write the lock file", path, errno);
  if (const auto written = platform::fs::WriteAll(fd, content); written.Error != 0)
    ThrowIoError("Cannot write the lock file", path, written.Error);
}

// /proc files report a size of 0, so they are read until end of file.
std::optional<std::string> ReadProcFile(const char* path) noexcept {
  try {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string content;
    std::array<char, 4096> chunk{};
    for (;;) {
      const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) return content;
      content.append(chunk.data(), static_cast<std::size_t>(n));
    }
  } catch (...) {
    return std::nullopt;
  }
}

template <typename Number>
std::optional<Number> ParseDigits(std::string_view text) noexcept {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text, trailing characters and values out of range all give nothing: "42" gives 42, "42x"
  // nothing.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> BootTimeSeconds(std::string_view procStat) noexcept {
  for (std::size_t start = 0; start < procStat.size();) {
    std::size_t end = procStat.find('\n', start);
    if (end == std::string_view::npos) end = procStat.size();
    const std::string_view line = procStat.substr(start, end - start);
    if (line.starts_with("btime "))
      return ParseDigits<std::int64_t>(core::TrimAsciiWhiteSpace(line.substr(6)));
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<DaemonLock> DaemonLock::TryAcquire(std::string_view name) {
  return TryAcquire(name, core::DaemonLockPaths::LockDirectory());
}

std::optional<DaemonLock> DaemonLock::TryAcquire(std::string_view name,
                                                 const std::filesystem::path& lockDirectory) {
  std::error_code created;
  std::filesystem::create_directories(lockDirectory, created);
  if (created) ThrowIoError("Cannot create the lock folder", lockDirectory, created.value());

  auto lockPath = core::DaemonLockPaths::LockPath(name, lockDirectory);
  auto pidPath = core::DaemonLockPaths::PidPath(name, lockDirectory);

  // No O_TRUNC: the file is opened before we know whether another daemon holds it, and that daemon's
  // instance id must survive our attempt. No link is followed: a symbolic link in its place would have us
  // lock, truncate and write whatever file it names.
  int fd = -1;
  do {
    fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd < 0 && errno == EINTR);
  // With O_NOFOLLOW, a symbolic link as the last path component fails with ELOOP, which gets its
  // own message so the user knows what to remove.
  if (fd < 0 && errno == ELOOP)
    ThrowIoError("The lock file is a symbolic link (remove it to start the daemon)", lockPath, ELOOP);
  if (fd < 0) ThrowIoError("Cannot open the lock file", lockPath, errno);
  UniqueFd file(fd);

  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;  // to the end of the file, however long it grows
  // F_OFD_SETLK does not wait: a lock held through another open file description fails at once,
  // and an interrupted call is retried.
  while (::fcntl(file.get(), F_OFD_SETLK, &whole) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    // Only a conflicting lock means another daemon runs; anything else (ENOLCK, EINVAL on a kernel or file
    // system without these locks) is a failure to report as it is.
    if (error == EAGAIN || error == EACCES) return std::nullopt;
    ThrowIoError("Cannot lock the lock file", lockPath, error);
  }

  std::string instanceId = NewInstanceId();
  // Both files are written only after the lock is held; if either write throws, no DaemonLock is
  // made and the error reaches the caller.
  WriteLockFileContent(file.get(), lockPath, instanceId + "\n");
  WritePidFile(pidPath);
  return DaemonLock(std::move(file), std::move(lockPath), std::move(pidPath), std::move(instanceId));
}

DaemonLock::DaemonLock(UniqueFd lockFile, std::filesystem::path lockPath, std::filesystem::path pidPath,
                       std::string instanceId) noexcept
    : lockFile_(std::move(lockFile)),
      lockPath_(std::move(lockPath)),
      pidPath_(std::move(pidPath)),
      instanceId_(std::move(instanceId)) {}

DaemonLock::~DaemonLock() {
  Dispose();
}

// disposed_ is exchanged with true, so the moved-from object's destructor and Dispose do nothing.
DaemonLock::DaemonLock(DaemonLock&& other) noexcept
    : lockFile_(std::move(other.lockFile_)),
      lockPath_(std::move(other.lockPath_)),
      pidPath_(std::move(other.pidPath_)),
      instanceId_(std::move(other.instanceId_)),
      disposed_(std::exchange(other.disposed_, true)) {}

DaemonLock& DaemonLock::operator=(DaemonLock&& other) noexcept {
  if (this != &other) {
    Dispose();
    lockFile_ = std::move(other.lockFile_);
    lockPath_ = std::move(other.lockPath_);
    pidPath_ = std::move(other.pidPath_);
    instanceId_ = std::move(other.instanceId_);
    disposed_ = std::exchange(other.disposed_, true);
  }
  return *this;
}

void DaemonLock::Dispose() noexcept {
  if (disposed_) return;
  disposed_ = true;
  // While we still hold the lock no other daemon of this name can have written the pid file, so the check
  // and the removal cannot race with a successor.
  if (PidFileMatchesCurrentProcess(pidPath_)) ::unlink(pidPath_.c_str());
  lockFile_.reset();
}

bool DaemonLock::PidFileMatchesCurrentProcess(const std::filesystem::path& pidPath) noexcept {
  try {
    const auto content = platform::fs::TryReadTextFile(pidPath);
    if (!content) return false;
    std::string_view rest = *content;
    while (!rest.empty()) {
      // find gives npos on the last line; the min turns it into the text's end, and the min below
      // keeps remove_prefix within the text.
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      const std::string_view part = core::TrimAsciiWhiteSpace(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
      if (part.empty()) continue;
      // Only the first non-blank line is read: for "4321\n98765" the pid is 4321, and the check
      // holds only when this process has that id. Any read or parse failure gives false, which
      // leaves the file in place.
      const auto pid = core::ParseLenientInt32(part);
      return pid.has_value() && *pid == static_cast<std::int32_t>(::getpid());
    }
    return false;
  } catch (...) {
    return false;
  }
}

void DaemonLock::WritePidFile(const std::filesystem::path& pidPath) {
  std::string content = std::to_string(::getpid());
  // The second line is left out when the start time cannot be worked out, so the file then holds
  // the pid alone.
  if (const auto ticks = ProcessStartTicks()) content.append("\n").append(std::to_string(*ticks));
  platform::fs::AtomicReplace(pidPath, content);
}

std::optional<std::int64_t> DaemonLock::ProcessStartTicks() noexcept {
  return ProcessStartTicks(::getpid());
}

std::optional<std::int64_t> DaemonLock::ProcessStartTicks(pid_t pid) noexcept {
  const auto procStat = ReadProcFile("/proc/stat");
  const auto self = platform::process::ReadProcStat(pid);
  const long clockTicks = ::sysconf(_SC_CLK_TCK);
  if (!procStat || !self || clockTicks <= 0) return std::nullopt;
  const auto bootSeconds = BootTimeSeconds(*procStat);
  if (!bootSeconds) return std::nullopt;
  const auto startTicks = self->StartTime;
  const auto perSecond = static_cast<std::uint64_t>(clockTicks);
  // Whole seconds and the remainder are scaled apart so the product stays small. With 100 ticks a
  // second and a start of 12345 ticks, 123 s gives 1,230,000,000 and the remaining 45 gives
  // 4,500,000, or 123.45 s in all.
  const auto sinceBoot = static_cast<std::int64_t>(startTicks / perSecond) * kTicksPerSecond +
                         static_cast<std::int64_t>(startTicks % perSecond * kTicksPerSecond / perSecond);
  // The boot time and the start since boot are added to kUnixEpochTicks, giving the start in the
  // same ticks and from the same origin as that constant.
  return kUnixEpochTicks + *bootSeconds * kTicksPerSecond + sinceBoot;
}

}  // namespace morvantel::daemon
