/*
 * Rewrites or replaces a file so that readers see either the old content or the new. The target is
 * first resolved through any symbolic links, and leftover temporary files of processes that have
 * ended are swept away. The new content then goes through a TemporaryFile that is written, fsynced
 * and renamed over the real file. Rewrite repeats reading, editing and writing, and reads the file
 * again just before the rename, so a change made meanwhile starts the edit over; Replace makes one
 * pass without that re-check. TemporaryFile unlinks its file when destroyed unless the rename
 * succeeded.
 */
#include "Morvantel.Cli.Daemon/Launchers/ConfigFileRewriter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "Morvantel.Cli.Core/GuidText.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Core/IoErrors.h"
#include "Morvantel.Platform/Fs/Files.h"
#include "Morvantel.Platform/Fs/UniqueFd.h"

namespace morvantel::daemon {
namespace {

namespace fs = std::filesystem;
using platform::ThrowIoError;

// The file to read and replace: the target, or what a symbolic link there points to (also when that file does
// not exist yet, so a link to a dotfile not yet made stays a link).
fs::path RealFile(const fs::path& target) {
  fs::path file = target;
  // Up to 40 links are followed before ELOOP. A relative link is joined to the folder holding the
  // link: `a/.x -> ../d/.x` gives `a/../d/.x`.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat link {};
    if (::lstat(file.c_str(), &link) != 0) {
      // A missing file ends the walk with that path, so a link to a file that does not exist yet
      // leads to the file being created where the link points.
      if (errno == ENOENT) return file;
      ThrowIoError("Cannot inspect", file, errno);
    }
    if (!S_ISLNK(link.st_mode)) return file;
    std::error_code error;
    const fs::path next = fs::read_symlink(file, error);
    if (error) ThrowIoError("Cannot read the link", file, error.value());
    file = next.is_absolute() ? next : file.parent_path() / next;
  }
  ThrowIoError("Cannot resolve", target, ELOOP);
}

// "<name>.tmp-<pid>-<32 lower-case hex>" as TemporaryFile makes it: the pid, or nothing for another name.
std::optional<pid_t> TemporaryOwner(std::string_view entry, std::string_view name) {
  constexpr std::string_view marker = ".tmp-";
  constexpr std::size_t hexDigits = 32;
  // For the name `config.toml`, the entry `config.toml.tmp-123-` followed by 32 lower-case hex
  // digits gives 123.
  if (!entry.starts_with(name) || entry.substr(name.size(), marker.size()) != marker) return std::nullopt;
  std::string_view rest = entry.substr(name.size() + marker.size());
  const std::size_t dash = rest.find('-');
  // The pid must have 1 to 9 digits and no leading zero, so it cannot overflow pid_t; `-` right
  // after the marker, or `0…`, is rejected.
  if (dash == 0 || dash == std::string_view::npos || dash > 9 || rest[0] == '0') return std::nullopt;
  const std::string_view digits = rest.substr(0, dash);
  const std::string_view hex = rest.substr(dash + 1);
  if (hex.size() != hexDigits) return std::nullopt;
  pid_t pid = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  for (const char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return pid;
}

bool ProcessLives(pid_t pid) {
  // Signal 0 only probes for the process. EPERM means the process exists under another user, so it
  // counts as alive, and so does any process that now has that pid.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Housekeeping: a listing or removal that fails leaves the rewrite to go on.
void RemoveStaleTemporaries(const fs::path& file) {
  const std::string name = file.filename().string();
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  std::error_code error;
  // The error_code overloads never throw; the first listing error ends the sweep.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string entry = it->path().filename().string();
    const std::optional<pid_t> owner = TemporaryOwner(entry, name);
    if (!owner || ProcessLives(*owner)) continue;
    struct stat info {};
    // Only a regular file is unlinked, judged without following links, so a link or folder with a
    // matching name stays.
    if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(it->path().c_str());
  }
}

// A target that exists must be a regular file: renaming over a FIFO or a device would swap it for a file.
void RefuseIrregular(const fs::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) {
    if (errno == ENOENT) return;
    ThrowIoError("Cannot inspect", file, errno);
  }
  if (!S_ISREG(info.st_mode)) {
    throw platform::IoError(fmt::format("Cannot replace '{}': it is not a regular file", file.string()));
  }
}

class TemporaryFile {
 public:
  explicit TemporaryFile(const fs::path& file)
      : path_(fmt::format("{}.tmp-{}-{}", file.string(), ::getpid(), core::NewGuidHex())) {
    // O_EXCL with O_NOFOLLOW fails when anything, a link included, already has this name, so the
    // content is never written through a link.
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) ThrowIoError("Cannot create a temporary file for", file, errno);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // A throw at any point between creation and a successful rename leaves `committed_` false, so
  // the file is removed here.
  ~TemporaryFile() {
    fd_.reset();
    if (!committed_) ::unlink(path_.c_str());
  }

  void Write(std::string_view content, mode_t mode, const fs::path& file) {
    while (!content.empty()) {
      const ssize_t written = ::write(fd_.get(), content.data(), content.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        ThrowIoError("Cannot write the temporary file for", file, errno);
      }
      // write may take only part of the content; the loop goes on from where it stopped, and EINTR
      // retries.
      content.remove_prefix(static_cast<std::size_t>(written));
    }
    // fchmod sets the copied mode exactly, unaffected by the umask, so 0644 is not narrowed to the
    // 0600 given to open.
    if (::fchmod(fd_.get(), mode) != 0)
      ThrowIoError("Cannot set the mode of the temporary file for", file, errno);
    if (::fsync(fd_.get()) != 0) ThrowIoError("Cannot flush the temporary file for", file, errno);
    // EINTR from close is not treated as a failure: the descriptor is released either way and the
    // data is already fsynced.
    if (::close(fd_.release()) != 0 && errno != EINTR)
      ThrowIoError("Cannot write the temporary file for", file, errno);
  }

  void RenameOver(const fs::path& file) {
    if (::rename(path_.c_str(), file.c_str()) != 0) ThrowIoError("Cannot replace", file, errno);
    committed_ = true;
  }

 private:
  fs::path path_;
  platform::fs::UniqueFd fd_;
  bool committed_ = false;
};

mode_t ModeFor(const fs::path& file, const ConfigRewriteOptions& options) {
  struct stat info {};
  // Only the bits within 07777 are kept, so a mode of 0100600 gives 0600; a failed stat, such as
  // for a missing file, gives NewFileMode.
  if (::stat(file.c_str(), &info) == 0) return info.st_mode & 07777;
  return options.NewFileMode;
}

}  // namespace

bool ConfigFileRewriter::Rewrite(const fs::path& target, const ConfigEdit& edit,
                                 const ConfigRewriteOptions& options) {
  // Resolving first makes the sweep, the reads and the rename all act on the link's target, so the
  // link itself stays.
  const fs::path file = RealFile(target);
  RemoveStaleTemporaries(file);
  for (int attempt = 0; attempt < options.MaxAttempts; ++attempt) {
    const std::optional<std::string> before = platform::fs::TryReadRegularFile(file);
    std::optional<std::string> after = edit(before);
    // The edit's nothing means leave the file alone, and no temporary file is ever created.
    if (!after) return false;
    // Each attempt makes a new temporary; the one from a previous attempt was unlinked by its
    // destructor when `continue` left the loop body.
    TemporaryFile temporary(file);
    temporary.Write(*after, ModeFor(file, options), file);
    if (options.BeforeReplace) options.BeforeReplace();
    // Changed meanwhile: edit the new content.
    if (platform::fs::TryReadRegularFile(file) != before) continue;
    temporary.RenameOver(file);
    // Syncing the folder makes the rename itself durable.
    platform::fs::SyncFolder(file.parent_path());
    return true;
  }
  // Reached after MaxAttempts re-checks that all found a change; with MaxAttempts of 0 or less it
  // throws at once and never calls the edit.
  ThrowIoError("Cannot replace (it kept changing while being rewritten)", file, EAGAIN);
}

void ConfigFileRewriter::Replace(const fs::path& target, std::string_view content,
                                 const ConfigRewriteOptions& options) {
  const fs::path file = RealFile(target);
  // Replace reads nothing, so the check that the target is a regular file is made here instead of
  // by a read.
  RefuseIrregular(file);
  RemoveStaleTemporaries(file);
  TemporaryFile temporary(file);
  temporary.Write(content, ModeFor(file, options), file);
  temporary.RenameOver(file);
  platform::fs::SyncFolder(file.parent_path());
}

}  // namespace morvantel::daemon
