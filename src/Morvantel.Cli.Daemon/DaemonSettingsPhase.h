#pragma once
// The first phase of the daemon's start-up: from the command line, the environment, the active profile's
// daemon settings and the platform facts to the checked `DaemonConfig`, or to exit code 1.
//
// It runs in two halves around the logging set-up, which needs the log file path of the first half:
//   1. RunFirstHalf: defaults, profile selection (its warning lines), the "--log-file" / "--max-agents" loop;
//   2. RunSecondHalf: the profile's daemon settings, MORVANTEL_MAX_AGENTS, MORVANTEL_CLAUDE_PATH,
//      MORVANTEL_CODEX_PATH, the name, validation.
// Every line for the user goes to `Inputs::WriteLine` as it arises (never to the log), so when a half ends in
// an exit its lines have already been written, in order. Neither half creates a file or takes a lock.
// Runs once, on the start-up flow.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "Morvantel.Cli.Core/Config/DaemonSettings.h"
#include "Morvantel.Cli.Core/Config/ResolvedProfile.h"
#include "Morvantel.Cli.Core/Config/StandardError.h"
#include "Morvantel.Cli.Core/PlatformFacts.h"
#include "Morvantel.Cli.Daemon/DaemonConfig.h"
#include "Morvantel.Cli.Daemon/EnvironmentLookup.h"

namespace morvantel::daemon {

class DaemonSettingsPhase {
 public:
  DaemonSettingsPhase() = delete;

  static constexpr int SettingsErrorExitCode = 1;

  // Chooses the server URL and profile; may write its own warning lines. The default runs
  // AppConfig::ResolveActiveProfile, which also stores the outcome process-wide.
  using ProfileResolution = std::function<core::ResolvedProfile(std::span<const std::string> args,
                                                                const core::StandardErrorWriter&)>;
  static core::ResolvedProfile ResolveActiveProfile(std::span<const std::string> args,
                                                    const core::StandardErrorWriter& writeLine);

  // The world the phase reads; the defaults are the real process's.
  struct Inputs {
    EnvironmentLookup Environment = ReadProcessEnvironment;
    core::StandardErrorWriter WriteLine = core::WriteStandardErrorLine;
    core::PlatformFacts Facts = core::PlatformFacts::Read();
    ProfileResolution ResolveProfile = DaemonSettingsPhase::ResolveActiveProfile;
  };

  // What the first half hands to the logging set-up and to the second half.
  struct FirstHalf {
    // Defaults, the chosen server URL, and `MaxConcurrentAgents` from the command line.
    DaemonConfig Config;
    // The value after the last "--log-file"; nothing when the daemon logs to the console.
    std::optional<std::string> LogFilePath{};
    // The chosen profile's daemon settings; nothing without a profile or without its "daemon" object.
    std::optional<core::DaemonSettings> ProfileDaemon{};
  };

  // The phase ended the start-up; its lines have been written.
  struct Exit {
    int ExitCode = SettingsErrorExitCode;
  };

  // `args` are the arguments after the program name.
  static std::variant<FirstHalf, Exit> RunFirstHalf(std::span<const std::string> args, const Inputs& inputs);
  static std::variant<DaemonConfig, Exit> RunSecondHalf(FirstHalf firstHalf,
                                                        std::span<const std::string> args,
                                                        const Inputs& inputs);
};

}  // namespace morvantel::daemon
