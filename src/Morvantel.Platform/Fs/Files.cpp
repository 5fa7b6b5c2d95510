/*
 * Reads whole files through one helper that opens the file, can require a regular file, and reads
 * until end of file. The public readers only choose whether a missing file gives nothing and
 * whether a leading byte-order mark is dropped. WriteFile truncates in place and checks close, and
 * SyncFolder fsyncs a folder descriptor.
 */
#include "Morvantel.Platform/Fs/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Core/IoErrors.h"
#include "Morvantel.Platform/Fs/UniqueFd.h"
#include "Morvantel.Platform/Fs/WriteAll.h"

namespace morvantel::platform::fs {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Reads to the end; nothing when opening fails with ENOENT/ENOTDIR and `missingIsNothing`.
std::optional<std::string> Read(const std::filesystem::path& path, bool missingIsNothing,
                                bool regularOnly = false) {
  // O_NOFOLLOW fails with ELOOP on a link at the last step, and O_NONBLOCK keeps a FIFO from
  // blocking the open.
  const int flags = regularOnly ? O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW : O_RDONLY | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    const int error = errno;
    // ENOTDIR covers a file that stands where a folder of the path should be.
    if (missingIsNothing && (error == ENOENT || error == ENOTDIR)) return std::nullopt;
    ThrowIoError("Cannot open", path, error);
  }
  std::string content;
  struct stat info {};
  const bool stated = ::fstat(fd.get(), &info) == 0;
  if (regularOnly && !(stated && S_ISREG(info.st_mode))) {
    throw IoError(fmt::format("Cannot read '{}': it is not a regular file", path.string()));
  }
  // The size only sizes the reservation; reading runs to end of file, so a file that grows or
  // reports size 0 is still read whole.
  if (stated && S_ISREG(info.st_mode) && info.st_size > 0) {
    content.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      ThrowIoError("Cannot read", path, errno);
    }
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
  }
  return content;
}

std::string WithoutBom(std::string content) {
  if (content.starts_with(kUtf8Bom)) content.erase(0, kUtf8Bom.size());
  return content;
}

}  // namespace

std::string ReadFile(const std::filesystem::path& path) {
  // With missingIsNothing false, every failure throws, so the optional always holds a value here.
  return *Read(path, false);
}

std::optional<std::string> TryReadFile(const std::filesystem::path& path) {
  return Read(path, true);
}

std::optional<std::string> TryReadRegularFile(const std::filesystem::path& path) {
  return Read(path, true, true);
}

std::string ReadTextFile(const std::filesystem::path& path) {
  return WithoutBom(ReadFile(path));
}

std::optional<std::string> TryReadTextFile(const std::filesystem::path& path) {
  auto content = TryReadFile(path);
  // Only a present file is stripped.
  if (content) *content = WithoutBom(std::move(*content));
  return content;
}

void WriteFile(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) ThrowIoError("Cannot open for writing", path, errno);
  if (const auto written = WriteAll(fd.get(), content); written.Error != 0)
    ThrowIoError("Cannot write", path, written.Error);
  // close() reports deferred write errors on some file systems (NFS): take them seriously
  if (::close(fd.release()) != 0 && errno != EINTR) ThrowIoError("Cannot write", path, errno);
}

void SyncFolder(const std::filesystem::path& folder) noexcept {
  UniqueFd directory(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failed open or fsync is ignored, which makes the call best-effort.
  if (directory) ::fsync(directory.get());
}

std::string_view StripUtf8Bom(std::string_view text) noexcept {
  // The result views the caller's text; nothing is copied.
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  return text;
}

}  // namespace morvantel::platform::fs
