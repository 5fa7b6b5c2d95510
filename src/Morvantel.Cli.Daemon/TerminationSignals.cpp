#include "Morvantel.Cli.Daemon/TerminationSignals.h"

#include <signal.h>

#include <boost/asio/signal_set.hpp>

namespace morvantel::daemon {

namespace asio = boost::asio;

namespace {

sigset_t TheSignals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&set, signal);
  return set;
}

bool IgnoredAtStart(int signal) noexcept {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Keeps waiting after the first signal, so that later ones are swallowed instead of ending the process.
void Arm(asio::signal_set& set, platform::StopSource stopping) {
  set.async_wait([&set, stopping](const boost::system::error_code& error, int) mutable {
    if (error) return;
    stopping.RequestStop();
    Arm(set, stopping);
  });
}

}  // namespace

struct TerminationSignals::Set {
  explicit Set(asio::any_io_executor loop) : Signals(loop, SIGINT, SIGTERM, SIGQUIT) {
    if (!IgnoredAtStart(SIGHUP)) Signals.add(SIGHUP);
  }
  asio::signal_set Signals;
};

void TerminationSignals::BlockAtStart() noexcept {
  const sigset_t set = TheSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TerminationSignals::TerminationSignals(asio::any_io_executor loop) : set_(std::make_unique<Set>(loop)) {
  Arm(set_->Signals, stopping_);
  // Only now: a signal that came during the set-up finds its handler (and an ignored SIGHUP stays ignored).
  const sigset_t set = TheSignals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

TerminationSignals::~TerminationSignals() {
  boost::system::error_code ignored;
  set_->Signals.cancel(ignored);
}

}  // namespace morvantel::daemon
