/*
 * Replaces a file's content by writing a randomly named temporary file beside it and renaming it
 * over the file. ResolveTarget picks the file to replace, following a symbolic link, and reports
 * its current mode. AtomicReplace then creates, writes, chmods, fsyncs and closes the temporary,
 * renames it and syncs the folder. TemporaryFile unlinks the temporary on every throw before the
 * rename.
 */
#include "Morvantel.Platform/Fs/AtomicReplace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "Morvantel.Platform/Core/IoErrors.h"
#include "Morvantel.Platform/Fs/Files.h"
#include "Morvantel.Platform/Fs/UniqueFd.h"
#include "Morvantel.Platform/Fs/WriteAll.h"

namespace morvantel::platform::fs {
namespace {

// Up to 16 names are tried while creation keeps failing with EEXIST.
constexpr int kNameAttempts = 16;

std::uint64_t RandomBits() {
  std::uint64_t bits = 0;
  // GRND_NONBLOCK makes getrandom fail instead of waiting for an unready entropy pool; any short
  // or failed read falls to the mix below.
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) return bits;
  // No entropy yet (very early boot): a clock-and-address mix is unique enough, O_EXCL catches the rest.
  static std::atomic<std::uint64_t> counter{0};
  bits = static_cast<std::uint64_t>(::getpid()) << 32 ^ reinterpret_cast<std::uintptr_t>(&bits) ^
         static_cast<std::uint64_t>(++counter) * 0x9E3779B97F4A7C15ull;
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return bits ^ static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 20);
}

// Removes the temporary file unless the rename has consumed it.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // Once the rename succeeds, the temporary name no longer holds this file, so `committed` skips
  // the unlink.
  ~TemporaryFile() {
    fd.reset();
    if (!path.empty() && !committed) ::unlink(path.c_str());
  }
  std::filesystem::path path;
  UniqueFd fd;
  bool committed = false;
};

// The file to replace: the target itself, or the existing file a symbolic link at the target points to.
std::filesystem::path ResolveTarget(const std::filesystem::path& target, struct stat& info, bool& exists) {
  struct stat link {};
  exists = false;
  // lstat looks at the entry itself, so a link is seen as a link.
  if (::lstat(target.c_str(), &link) != 0) {
    if (errno != ENOENT) ThrowIoError("Cannot inspect", target, errno);
    return target;
  }
  if (!S_ISLNK(link.st_mode)) {
    info = link;
    exists = true;
    return target;
  }
  // stat follows the link; when it fails, the link dangles and `exists` stays false.
  if (::stat(target.c_str(), &info) != 0) return target;  // a dangling link: replaced by the new file
  std::error_code error;
  // The fully resolved path makes the rename land on the final file and leaves the link in place.
  std::filesystem::path resolved = std::filesystem::canonical(target, error);
  if (error) ThrowIoError("Cannot resolve", target, error.value());
  exists = true;
  return resolved;
}

}  // namespace

void AtomicReplace(const std::filesystem::path& target, std::string_view content,
                   const ReplaceOptions& options) {
  struct stat existing {};
  bool exists = false;
  const std::filesystem::path file = ResolveTarget(target, existing, exists);
  if (exists && !S_ISREG(existing.st_mode)) ThrowIoError("Cannot replace", target, EISDIR);

  // An explicit Mode wins; otherwise an existing file keeps its permission bits (0600 stays 0600);
  // otherwise NewFileMode applies.
  const mode_t mode = options.Mode ? *options.Mode
                      : exists     ? (existing.st_mode & 07777)
                                   : options.NewFileMode;
  // The temporary shares the file's folder, because rename cannot cross file systems.
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";

  TemporaryFile temporary;
  for (int attempt = 0; attempt < kNameAttempts && !temporary.fd; ++attempt) {
    std::filesystem::path candidate = folder / fmt::format(".replace.{:016x}.tmp", RandomBits());
    // Created owner-only; the final mode is set below, independent of the umask.
    temporary.fd.reset(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (temporary.fd) {
      temporary.path = std::move(candidate);
    } else if (errno != EEXIST) {
      ThrowIoError("Cannot create a temporary file for", target, errno);
    }
  }
  if (!temporary.fd) ThrowIoError("Cannot create a temporary file for", target, EEXIST);

  if (const auto written = WriteAll(temporary.fd.get(), content); written.Error != 0)
    ThrowIoError("Cannot write the temporary file for", target, written.Error);
  if (::fchmod(temporary.fd.get(), mode) != 0)
    ThrowIoError("Cannot set the mode of the temporary file for", target, errno);
  if (::fsync(temporary.fd.get()) != 0) ThrowIoError("Cannot flush the temporary file for", target, errno);
  // release() comes first so the destructor never closes the descriptor again; EINTR is not
  // counted as a write failure.
  if (::close(temporary.fd.release()) != 0 && errno != EINTR) {
    ThrowIoError("Cannot write the temporary file for", target, errno);
  }
  // The rename targets `file`, not `target`, so a link at the target survives.
  if (::rename(temporary.path.c_str(), file.c_str()) != 0) ThrowIoError("Cannot replace", target, errno);
  temporary.committed = true;

  SyncFolder(folder);
}

}  // namespace morvantel::platform::fs
