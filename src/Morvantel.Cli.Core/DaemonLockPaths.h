#pragma once
// Where a daemon's lock file and pid file live, and the file-name form of a daemon name. Names that differ
// only in letter case, surrounding blanks or characters outside [a-z0-9._-] share one pair of files; the name
// itself is used unchanged everywhere else.
//
// The lock folder is "<user's profile folder>/.config/morvantel/daemons". It follows neither a later change
// of HOME nor MORVANTEL_CONFIG_DIR: it is fixed at its first use for the life of the process.

#include <filesystem>
#include <string>
#include <string_view>

namespace morvantel::core {

class DaemonLockPaths {
 public:
  DaemonLockPaths() = delete;

  // The lock folder, computed at the first call (thread-safe). Throws IoError when the user's profile folder
  // is unknown; a later call tries again.
  static const std::filesystem::path& LockDirectory();
  // The lock folder for a given profile folder.
  static std::filesystem::path LockDirectoryFor(const std::filesystem::path& profileFolder);

  // The file-name form: trimmed, lower-cased, every character outside a-z, 0-9, ".", "_" and "-" made a "-",
  // runs of "-" made one and "-" at either end dropped; "daemon" when nothing is left. Never holds a path
  // separator. Every byte of a multi-byte character is replaced, so the result is always ASCII.
  static std::string Sanitize(std::string_view name);

  // "<lock folder>/<Sanitize(name)>.lock" and ".pid".
  static std::filesystem::path LockPath(std::string_view name);
  static std::filesystem::path PidPath(std::string_view name);
  static std::filesystem::path LockPath(std::string_view name, const std::filesystem::path& lockDirectory);
  static std::filesystem::path PidPath(std::string_view name, const std::filesystem::path& lockDirectory);
};

}  // namespace morvantel::core
