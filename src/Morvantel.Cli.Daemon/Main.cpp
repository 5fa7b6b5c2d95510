#include <exception>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "Morvantel.Cli.Core/Config/StandardError.h"
#include "Morvantel.Cli.Daemon/DaemonRunner.h"
#include "Morvantel.Cli.Daemon/TerminationSignals.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Process/ProcessWide.h"

int main(int argc, char** argv) {
  using morvantel::daemon::DaemonRunner;
  // First: a termination request during the set-up waits for the run to take it.
  morvantel::daemon::TerminationSignals::BlockAtStart();
  try {
    morvantel::platform::process::IgnoreSigpipe();
    // What an agent leaves behind when its own process ends comes to us, so that its stop can end it.
    morvantel::platform::process::BecomeChildSubreaper();
    morvantel::platform::process::ReturnLargeBlocksToTheSystem();
    // Each agent takes a few descriptors; the children still start with the limit we were given.
    morvantel::platform::process::RaiseOpenFileLimit();
    if (morvantel::platform::process::LimitForChildren() &&
        !morvantel::platform::process::ChildStartProgram())
      morvantel::core::WriteStandardErrorLine(
          "morvantel-daemon: warning: morvantel-child-start is not beside the daemon; the programs it starts "
          "get their limit of open files only once they run");
    std::vector<std::string> args(argv + 1, argv + argc);
    boost::asio::io_context loop;
    return morvantel::platform::BlockOn(loop, DaemonRunner::RunAsync(std::move(args)));
  } catch (...) {
    morvantel::core::WriteStandardErrorLine("morvantel-daemon: the daemon failed");
    return DaemonRunner::ExitFailure;
  }
}
