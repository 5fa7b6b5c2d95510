/*
 * Finds the daemon lock folder below the account's home folder once per process and builds each
 * daemon's lock, pid and agent-record paths by appending Sanitize(name) and a fixed extension. The
 * overloads without a folder go through the cached LockDirectory; the others use the folder the
 * caller passes.
 */
#include "Morvantel.Cli.Core/DaemonLockPaths.h"

#include "Morvantel.Cli.Core/InvariantText.h"
#include "Morvantel.Cli.Core/PlatformFacts.h"
#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::core {
namespace {

// No upper-case letters are needed: Sanitize lower-cases before testing.
constexpr bool IsAllowedFileNameChar(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

std::filesystem::path ComputeLockDirectory() {
  const auto homeFolder = AccountHomeFolder();
  if (homeFolder.empty())
    throw platform::IoError(
        "Cannot find the account's home folder: the user has no passwd entry with a home folder and HOME is "
        "not an absolute path");
  return DaemonLockPaths::LockDirectoryFor(homeFolder);
}

}  // namespace

const std::filesystem::path& DaemonLockPaths::LockDirectory() {
  // A function-local static: initialised once under the language's thread-safe rule, and an
  // exception from ComputeLockDirectory leaves it uninitialised, so the next call computes it
  // again.
  static const std::filesystem::path directory = ComputeLockDirectory();
  return directory;
}

std::filesystem::path DaemonLockPaths::LockDirectoryFor(const std::filesystem::path& homeFolder) {
  return homeFolder / ".config" / "morvantel" / "daemons";
}

std::string DaemonLockPaths::Sanitize(std::string_view name) {
  const std::string lower = ToLowerInvariant(TrimAsciiWhiteSpace(name));
  // Replacing bytes rather than characters is equivalent here: a multi-byte character becomes a run of "-",
  // which collapses to the single "-" the character would have given. It also leaves no ill-formed UTF-8.
  std::string cleaned;
  cleaned.reserve(lower.size());
  bool pendingDash = false;
  for (const char c : lower) {
    // "-" is handled as a separator so existing dashes merge with replaced characters; a dash is
    // only queued after some kept character and only written before the next kept one, so leading
    // and trailing dashes vanish. Example: "  My Daemon--2 " trims and lower-cases to "my
    // daemon--2" and comes out "my-daemon-2".
    if (!IsAllowedFileNameChar(c) || c == '-') {
      pendingDash = !cleaned.empty();
      continue;
    }
    if (pendingDash) cleaned.push_back('-');
    pendingDash = false;
    cleaned.push_back(c);
  }
  // Empty or all-separator names such as "***" fall back to "daemon".
  return cleaned.empty() ? std::string("daemon") : cleaned;
}

std::filesystem::path DaemonLockPaths::LockPath(std::string_view name) {
  return LockPath(name, LockDirectory());
}

std::filesystem::path DaemonLockPaths::PidPath(std::string_view name) {
  return PidPath(name, LockDirectory());
}

std::filesystem::path DaemonLockPaths::LockPath(std::string_view name,
                                                const std::filesystem::path& lockDirectory) {
  return lockDirectory / (Sanitize(name) + ".lock");
}

std::filesystem::path DaemonLockPaths::PidPath(std::string_view name,
                                               const std::filesystem::path& lockDirectory) {
  return lockDirectory / (Sanitize(name) + ".pid");
}

std::filesystem::path DaemonLockPaths::AgentRecordsPath(std::string_view name,
                                                        const std::filesystem::path& lockDirectory) {
  return lockDirectory / (Sanitize(name) + ".agents");
}

}  // namespace morvantel::core
