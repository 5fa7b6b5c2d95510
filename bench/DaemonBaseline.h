#pragma once
// The main of a bench that measures the real daemon program: with --baseline DAEMON the same runs go first
// against that build (an earlier commit, say), and this build's figures are printed with that build's.

#include <signal.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "Support/TestPaths.h"

template <class Figures, class Measure, class Print>
int RunAgainstBaseline(int argc, char** argv, const char* name, Measure measure, Print print) {
  std::optional<std::string> baseline;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--baseline" && i + 1 < argc) baseline = argv[++i];
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    std::optional<Figures> before;
    if (baseline) {
      before = measure(*baseline);
      print("baseline", *before, nullptr);
    }
    const Figures after = measure(morvantel::testing::DaemonExe());
    print("this build", after, before ? &*before : nullptr);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", name, error.what());
    return 1;
  }
  return 0;
}
