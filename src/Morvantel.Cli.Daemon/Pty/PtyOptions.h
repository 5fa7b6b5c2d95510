#pragma once
// The fixed values of programs run under a pseudo terminal, and the time limits of their operations (the
// defaults are the real ones; tests pass shorter ones).

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace morvantel::daemon {

// The largest chunk of terminal output delivered at once.
inline constexpr std::size_t kPtyReadChunkSize = 4096;

// The terminal type every program sees, replacing an inherited one.
inline constexpr std::string_view kPtyTerminalType = "xterm-256color";

// Inherited variables a hosted agent must not see (it would think it runs inside another agent, or use the
// daemon user's own API key). An environment addition may set them again.
inline constexpr std::array<std::string_view, 3> kPtyRemovedVariables = {
    "CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "ANTHROPIC_API_KEY"};

// The environment addition that names a program's family: every process of the daemon's that carries it
// with the program's value (whatever left the program's group or session, or outlived the program) ends
// with the program. The daemon puts each agent's id there.
inline constexpr std::string_view kPtyFamilyVariable = "MORVANTEL_AGENT_ID";

struct PtyTimings {
  // TerminateAsync and WaitForExitAsync without a time-out; also the grace DisposeAsync gives a running
  // program.
  std::chrono::milliseconds DefaultTimeout{5000};
  // After the exit, this much silence ends the output even when the terminal was not hung up (something
  // outside the program's session still holds it open). Output in that time starts the window again.
  std::chrono::milliseconds QuietWindow{50};
  // A write that the program has not taken within this time fails, so a program that reads nothing cannot
  // hold up its caller.
  std::chrono::milliseconds WriteTimeout{10000};
  // How long TerminateAsync waits to observe the exit after its kill.
  std::chrono::milliseconds KillObserveWait{200};
  // How long DisposeAsync waits for a killed program to die before leaving its reaping to the loop.
  std::chrono::milliseconds ReapWait{1000};
  // Polling periods where the platform offers no readiness event (the Windows pseudo console's pipes).
  std::chrono::milliseconds IdlePoll{10};
  std::chrono::milliseconds TerminatePoll{100};
  std::chrono::milliseconds WaitPoll{50};
  // Output still delivered after the quiet window: a program that keeps writing from outside its session
  // cannot keep the output open forever.
  std::size_t DrainLimit = 2 * 1024 * 1024;
};

}  // namespace morvantel::daemon
