// The test hub server as a program, to try the daemon by hand: it answers every invocation with success
// ("DaemonPing" with true) and prints each message it receives, until Ctrl-C.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#include "Support/TestHubServer.h"

int main() {
  using morvantel::testing::TestHubRecord;
  using morvantel::testing::TestHubReply;
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before the server's threads start, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  morvantel::testing::TestHubServer server;
  std::mutex outputMutex;
  server.SetInvocationHandler([&](const TestHubRecord& record) {
    {
      std::lock_guard lock(outputMutex);
      std::cout << record.Target() << " " << record.ArgumentsJson() << std::endl;
    }
    if (record.Target() == "DaemonPing") return TestHubReply::Result("true");
    return TestHubReply::Void();
  });
  std::cout << "Test hub server on " << server.BaseUrl() << " (hub at " << server.Url()
            << "); start the daemon with --server-url " << server.BaseUrl() << "; Ctrl-C ends it."
            << std::endl;
  int received = 0;
  sigwait(&stopSignals, &received);
  return 0;
}
