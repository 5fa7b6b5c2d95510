#pragma once
// Where the tool keeps its state: the home directory and the configuration directory shared with the
// command-line tool. Paths are text; only "/" is a separator and nothing is normalised.

#include <string>

namespace morvantel::core {

class PathHelpers {
 public:
  PathHelpers() = delete;

  // `HOME` unchanged (trailing slashes included) when it starts with "/"; otherwise the user's profile
  // folder, which on Linux is then the passwd entry of the real user ("/" when there is none). Reads the
  // environment afresh at every call. Thread-safe; never fails.
  static std::string HomeDirectory();

  // `MORVANTEL_CONFIG_DIR` as it stands whenever it is set (empty and relative values included; a relative
  // one is relative to the current directory at each use), else HomeDirectory() joined with ".config" and
  // "morvantel". Fixed by the first call for the life of the process, even when threads race to it; later
  // changes of the environment do not move it.
  static std::string ConfigDir();

  // Forgets the fixed ConfigDir, so the next call reads the environment again. For tests only.
  static void ResetForTests();
};

}  // namespace morvantel::core
