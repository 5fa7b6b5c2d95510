#pragma once
// Where a daemon's lock file, pid file and agent records live, and the file-name form of a daemon name.
// Names that differ only in letter case, surrounding blanks or characters outside [a-z0-9._-] share one set
// of files; the name itself is used unchanged everywhere else.
//
// The lock folder is "<account's home folder>/.config/morvantel/daemons", the home folder of the passwd entry
// (see AccountHomeFolder). It follows neither HOME nor MORVANTEL_CONFIG_DIR: two daemons of one name started
// with different HOME values must still find each other's lock. Tests move it through the lock-folder
// parameters, never through HOME.

#include <filesystem>
#include <string>
#include <string_view>

namespace morvantel::core {

class DaemonLockPaths {
 public:
  DaemonLockPaths() = delete;

  // The lock folder, computed at the first call (thread-safe). Throws IoError when the account's home folder
  // is unknown; a later call tries again.
  static const std::filesystem::path& LockDirectory();
  // The lock folder below a given home folder.
  static std::filesystem::path LockDirectoryFor(const std::filesystem::path& homeFolder);

  // The file-name form: trimmed, lower-cased, every character outside a-z, 0-9, ".", "_" and "-" made a "-",
  // runs of "-" made one and "-" at either end dropped; "daemon" when nothing is left. Never holds a path
  // separator. Every byte of a multi-byte character is replaced, so the result is always ASCII.
  static std::string Sanitize(std::string_view name);

  // "<lock folder>/<Sanitize(name)>.lock" and ".pid".
  static std::filesystem::path LockPath(std::string_view name);
  static std::filesystem::path PidPath(std::string_view name);
  static std::filesystem::path LockPath(std::string_view name, const std::filesystem::path& lockDirectory);
  static std::filesystem::path PidPath(std::string_view name, const std::filesystem::path& lockDirectory);
  // "<lock folder>/<Sanitize(name)>.agents": the folder of the records of the daemon's agents.
  static std::filesystem::path AgentRecordsPath(std::string_view name,
                                                const std::filesystem::path& lockDirectory);
};

}  // namespace morvantel::core
