#pragma once
// The pseudo terminals of this platform: POSIX ptys on Linux, the pseudo console on Windows. The daemon's
// start-up creates one and hands it to the orchestrator as its IPtyProcessFactory.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "Morvantel.Cli.Daemon/Pty/IPtyProcessFactory.h"
#include "Morvantel.Cli.Daemon/Pty/PtyOptions.h"

namespace morvantel::platform {
class WorkerPool;
}

namespace morvantel::daemon {

// The processes it starts live on `loop`; the work that must not block the loop (walking the process tree
// to kill it) runs on `workers`, which outlives every process.
std::shared_ptr<IPtyProcessFactory> CreatePtyProcessFactory(asio::any_io_executor loop,
                                                            platform::WorkerPool& workers,
                                                            PtyTimings timings = {});

}  // namespace morvantel::daemon
