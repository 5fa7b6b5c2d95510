// The permission bridge of the real daemon program (against the test hub server on loopback) under the two
// floods that locked hooks out:
//   abandoned  the server never decides (a user who leaves the prompts unanswered); 130 hooks ask at once,
//              wait until the server has their request (3 s at most) and give up, closing their
//              connections; then 20 fresh hooks, one after another, whose sessions the server answers at once.
//              Reported: fresh hooks that got their decision, the slowest decision against the goal of 1 s,
//              and the daemon's open descriptors before the flood and after the hooks gave up.
//   heads      500 connections of a local process without the token, each sending a whole request head
//              ("POST /nope", Content-Length 100, no body), holding it 1 s (or until the daemon ends it)
//              and connecting again, for 8 s;
//              meanwhile 36 hooks, one every 220 ms. Reported: hooks that got their decision, against the
//              goal of 95 %.
// With --baseline DAEMON the same runs go against another build of the daemon (an earlier commit, say) in
// the same run, and each figure is also shown as a ratio to that build's.
//
//   BridgeFloodDaemonBench [--baseline DAEMON]
//
// Build it in Release: cmake -DCMAKE_BUILD_TYPE=Release ... --target BridgeFloodDaemonBench morvantel-daemon

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DaemonBaseline.h"
#include "Support/BridgeDaemon.h"
#include "Support/TestHubServer.h"

using namespace morvantel::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view Allowed =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})";

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Figures {
  int AbandonedFresh = 0;  // fresh hooks that got their decision after the abandoned ones
  int AbandonedFreshOf = 0;
  double AbandonedSlowestMs = 0;  // of the decisions that came
  std::size_t DescriptorsBefore = 0;
  std::size_t DescriptorsAfter = 0;
  int HeadsServed = 0;
  int HeadsServedOf = 0;
  long HeadsSent = 0;
};

void Abandoned(const std::string& program, Figures& figures) {
  constexpr int Abandoned = 130;
  constexpr int Fresh = 20;
  TestHubServer hub;
  hub.SetInvocationHandler(AnsweringThePing([](const TestHubRecord& record) {
    if (record.Target() != "RequestPermission") return TestHubReply::Void();
    if (record.ArgumentsJson().starts_with(R"(["fresh)"))
      return TestHubReply::Result(R"({"behavior":"allow"})");
    return TestHubReply::NoAnswer();
  }));
  BridgeDaemon daemon(hub, program);
  if (!daemon.Start()) throw std::runtime_error("the daemon did not start:\n" + daemon.Output());
  figures.DescriptorsBefore = daemon.OpenDescriptors();
  {
    std::vector<std::unique_ptr<BridgeHook>> hooks;
    for (int i = 0; i < Abandoned; ++i)
      hooks.push_back(std::make_unique<BridgeHook>(
          daemon.Port(), HookRequest(daemon.Route(), "abandoned" + std::to_string(i))));
    PollUntil(
        [&] { return hub.InvocationsOf("RequestPermission").size() >= static_cast<std::size_t>(Abandoned); },
        3s);
  }
  // Whatever the daemon frees, it frees soon after the hooks have gone.
  std::this_thread::sleep_for(500ms);
  figures.DescriptorsAfter = daemon.OpenDescriptors();
  figures.AbandonedFreshOf = Fresh;
  for (int i = 0; i < Fresh; ++i) {
    const auto start = Clock::now();
    BridgeHook hook(daemon.Port(), HookRequest(daemon.Route(), "fresh" + std::to_string(i)));
    if (hook.Await(5s) == 200 && hook.Body() == Allowed) {
      ++figures.AbandonedFresh;
      figures.AbandonedSlowestMs = std::max(figures.AbandonedSlowestMs, Ms(Clock::now() - start));
    }
  }
}

void Heads(const std::string& program, Figures& figures) {
  constexpr int Hooks = 36;
  TestHubServer hub;
  hub.SetInvocationHandler(AnsweringThePing([](const TestHubRecord& record) {
    if (record.Target() != "RequestPermission") return TestHubReply::Void();
    return TestHubReply::Result(R"({"behavior":"allow"})");
  }));
  BridgeDaemon daemon(hub, program);
  if (!daemon.Start()) throw std::runtime_error("the daemon did not start:\n" + daemon.Output());
  HeadFlood flood(daemon.Port(), 500, 1s);
  // Every flood connection has sent its first head.
  PollUntil([&] { return flood.Sent() >= 500; }, 10s);
  const auto start = Clock::now();
  figures.HeadsServedOf = Hooks;
  for (int i = 0; i < Hooks; ++i) {
    std::this_thread::sleep_until(start + i * 220ms);
    BridgeHook hook(daemon.Port(), HookRequest(daemon.Route(), "s" + std::to_string(i)));
    if (hook.Await(10s) == 200 && hook.Body() == Allowed) ++figures.HeadsServed;
  }
  figures.HeadsSent = flood.Sent();
}

Figures Measure(const std::string& program) {
  Figures figures;
  Abandoned(program, figures);
  Heads(program, figures);
  return figures;
}

double Share(int part, int of) {
  return of == 0 ? 0 : 100.0 * part / of;
}

void Print(const char* label, const Figures& f, const Figures* baseline) {
  std::printf("%s:\n", label);
  std::printf(
      "  abandoned: fresh hooks decided %d of %d (%.0f %%), slowest %.1f ms (goal 1000 ms); daemon "
      "descriptors %zu before, %zu after the hooks gave up\n",
      f.AbandonedFresh, f.AbandonedFreshOf, Share(f.AbandonedFresh, f.AbandonedFreshOf), f.AbandonedSlowestMs,
      f.DescriptorsBefore, f.DescriptorsAfter);
  std::printf("  heads:     hooks decided %d of %d (%.0f %%, goal 95 %%) while the flood sent %ld heads\n",
              f.HeadsServed, f.HeadsServedOf, Share(f.HeadsServed, f.HeadsServedOf), f.HeadsSent);
  if (!baseline) return;
  const auto ratio = [](int now, int before) {
    if (before == 0) return std::string(now == 0 ? "none either way" : "from none");
    char text[32];
    std::snprintf(text, sizeof text, "%.2f x", static_cast<double>(now) / before);
    return std::string(text);
  };
  std::printf("  against the baseline: fresh hooks decided %s, hooks decided in the head flood %s\n",
              ratio(f.AbandonedFresh, baseline->AbandonedFresh).c_str(),
              ratio(f.HeadsServed, baseline->HeadsServed).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  return RunAgainstBaseline<Figures>(argc, argv, "BridgeFloodDaemonBench", Measure, Print);
}
