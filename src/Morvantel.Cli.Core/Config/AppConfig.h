#pragma once
// The profiles file `config.json` (loading, migrating, saving) and the process-wide outcome of profile
// selection.
//
// Paths are fixed once: ConfigPath() is PathHelpers::ConfigDir() joined with "config.json", set by its first
// call for the life of the process. The explicit-path overloads serve components that get their folder
// injected.
//
// Threads: loads and saves hold no lock and may run on any thread, several at once; each reads or replaces
// the file by itself. They block on small file I/O, so callers on the loop that must not block run them on a
// worker. ResolveActiveProfile runs once at start-up, before other threads read ResolvedServerUrl or
// ActiveResolution; those two may then be read from any thread.

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Morvantel.Cli.Core/Config/ProfileConfig.h"
#include "Morvantel.Cli.Core/Config/ResolvedProfile.h"
#include "Morvantel.Cli.Core/Config/StandardError.h"

namespace morvantel::core {

class AppConfig {
 public:
  AppConfig() = delete;

  // The values `default_visibility` takes; nothing checks the member against them.
  static constexpr std::array<std::string_view, 3> ValidVisibilities{"private", "org_public", "public"};

  static std::string ConfigPath();

  // The profiles file read afresh; never fails and never returns shared objects. No file (or a folder, or a
  // path whose existence cannot be told) gives the fresh default silently, and so does text that is not a
  // JSON object. An unreadable file or a JSON object of the wrong shape gives the fresh default after one
  // line "Warning: could not read config at <path>: <error>" or "Warning: invalid config at <path>: <error>".
  // A version-1 file is migrated and written back; when that fails, the migrated configuration is still
  // returned after "Warning: could not persist migrated config at <path>: <error>", and the next load tries
  // again. Each line has gone to `writeLine` before the call returns.
  static ProfileConfig LoadProfileConfig(const StandardErrorWriter& writeLine = WriteStandardErrorLine);
  static ProfileConfig LoadProfileConfig(const std::string& configPath, const StandardErrorWriter& writeLine);

  // Writes `config` indented, creating the folder with its parents, by an atomic replace through a temporary
  // file of its own beside the target (concurrent saves never mix their bytes; readers see the old file or
  // the new one). Throws platform::IoError, also when the path has no folder part.
  static void SaveProfileConfig(const ProfileConfig& config);
  static void SaveProfileConfig(const ProfileConfig& config, const std::string& configPath);

  // Chooses the server URL and profile from `args` (the arguments after the program name: the value after the
  // first exact "--server-url"), MORVANTEL_URL, MORVANTEL_PROFILE and the loaded profiles file; stores the
  // outcome process-wide, writes "Warning: <text>" when it carries a warning, and returns its server URL.
  static std::optional<std::string> ResolveActiveProfile(
      std::span<const std::string> args, const StandardErrorWriter& writeLine = WriteStandardErrorLine);

  // Nothing until ResolveActiveProfile has run, and also after it when no URL was chosen.
  static std::optional<std::string> ResolvedServerUrl();
  // Null until ResolveActiveProfile has run.
  static std::shared_ptr<const ResolvedProfile> ActiveResolution();

  // For tests: sets the outcome as ResolveActiveProfile would.
  static void SetActiveResolutionForTests(ResolvedProfile resolution);
  // For tests: forgets ConfigPath, PathHelpers::ConfigDir and the outcome, as in a new process.
  static void ResetForTests();
};

}  // namespace morvantel::core
