#pragma once
// The signals that stop the daemon: SIGINT (Ctrl-C), SIGTERM, SIGQUIT and SIGHUP. A SIGHUP that was ignored
// when the daemon started (as `nohup` leaves it) stays ignored.
//
// `BlockAtStart` runs first in `main`, before any thread exists: from then on such a signal waits, pending,
// instead of ending the process in the middle of its set-up. The object, made on the loop at the start of
// the run, takes them over and unblocks them, so one that came meanwhile arrives at once. Each fires
// `Stopping()`; later ones are swallowed while the object exists, so a second Ctrl-C cannot cut the orderly
// shutdown short. Once it is gone they have their default action again.
//
// Threading: lives on `loop`; the stopping source may be handed to any thread.
#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "Morvantel.Platform/Async/CancellationToken.h"

namespace morvantel::daemon {

class TerminationSignals {
 public:
  // Blocks the four signals in the calling thread, which every thread started later inherits. Never throws.
  static void BlockAtStart() noexcept;

  // Throws boost::system::system_error when a handler cannot be installed.
  explicit TerminationSignals(boost::asio::any_io_executor loop);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Fired by the first signal; others may fire it too.
  platform::StopSource Stopping() const { return stopping_; }

 private:
  struct Set;

  platform::StopSource stopping_;
  std::unique_ptr<Set> set_;
};

}  // namespace morvantel::daemon
