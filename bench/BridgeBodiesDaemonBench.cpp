// The permission bridge of the real daemon program (against the test hub server on loopback) with hooks
// whose tool input is a large file, as a Write of it sends:
//   sizes    one hook each of 0.5, 1, 5, 12 and 16 MB and one of 30 MB (past the bridge's limit); the
//            server allows each, handing the input back as an edit. Reported per size: the reply (decided,
//            denied as too large, or another status and its body's size), whether the server was asked,
//            and the time from the first byte sent to the whole reply.
//   beside   small hooks, one after another, while a 16 MB one is read, passed on and answered: the
//            slowest (they share the hub link with the large one both ways); and the slowest of requests
//            off the route meanwhile, which the daemon's loop answers alone, against the goal of 1 s.
//   held     three 16 MB hooks that the server leaves waiting: the daemon's resident memory before and
//            while they wait, the growth as a multiple of the bodies' bytes.
// With --baseline DAEMON the same runs go against another build of the daemon (an earlier commit, say) in
// the same run, and the times are also shown as ratios to that build's.
//
//   BridgeBodiesDaemonBench [--baseline DAEMON]
//
// Build it in Release: cmake -DCMAKE_BUILD_TYPE=Release ... --target BridgeBodiesDaemonBench morvantel-daemon

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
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
constexpr std::string_view Decided =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow","updatedInput":)";
constexpr std::string_view TooLarge =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":)";
constexpr std::string_view Before = R"(["big","Write",)";
constexpr std::string_view After = ",null]";

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A Write's request for a file of about `bytes` bytes of text lines, JSON-escaped.
std::string WriteBody(std::string_view sessionId, std::size_t bytes) {
  std::string content;
  content.reserve(bytes + 64);
  for (int line = 0; content.size() < bytes; ++line)
    content += "line " + std::to_string(line) + R"(: \"quoted\" text, and more of it\n)";
  return R"({"session_id":")" + std::string(sessionId) +
         R"(","tool_name":"Write","tool_input":{"file_path":"/work/big.txt","content":")" + content + "\"}}";
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

struct SizeFigure {
  std::size_t Bytes = 0;
  std::string Reply;
  bool Asked = false;
  double Ms = 0;
};

struct Figures {
  std::vector<SizeFigure> Sizes;
  int Beside = 0;  // small hooks sent while the large one was served
  bool BesideAll = false;
  double BesideSlowestMs = 0;
  double OffRouteSlowestMs = 0;  // of the requests off the route meanwhile
  long RssBeforeKiB = 0;
  long RssHeldKiB = 0;
  std::size_t HeldBytes = 0;
  int HeldAsked = 0;
};

TestHubReply Decide(const TestHubRecord& record) {
  if (record.Target() != "RequestPermission") return TestHubReply::Void();
  const std::string arguments = record.ArgumentsJson();
  if (!arguments.starts_with(Before)) return TestHubReply::Result(R"({"behavior":"allow"})");
  const auto input = arguments.substr(Before.size(), arguments.size() - Before.size() - After.size());
  return TestHubReply::Result(R"({"behavior":"allow","updated_input":)" + input + "}");
}

void Sizes(const std::string& program, Figures& figures) {
  TestHubServer hub;
  hub.SetInvocationHandler(AnsweringThePing(Decide));
  BridgeDaemon daemon(hub, program);
  if (!daemon.Start()) throw std::runtime_error("the daemon did not start:\n" + daemon.Output());
  for (const std::size_t bytes : {500'000u, 1'000'000u, 5'000'000u, 12'000'000u, 16'000'000u, 30'000'000u}) {
    const std::string request = HookPost(daemon.Route(), WriteBody("big", bytes));
    const auto asked = hub.InvocationsOf("RequestPermission").size();
    const auto start = Clock::now();
    BridgeHook hook(daemon.Port(), request);
    const int status = hook.Await(60s);
    SizeFigure figure;
    figure.Ms = Ms(Clock::now() - start);
    figure.Bytes = bytes;
    figure.Asked = hub.InvocationsOf("RequestPermission").size() > asked;
    if (status == 200 && hook.Body().starts_with(Decided)) {
      figure.Reply = "decided";
    } else if (status == 200 && hook.Body().starts_with(TooLarge)) {
      figure.Reply = "denied as too large";
    } else {
      figure.Reply =
          "status " + std::to_string(status) + ", " + std::to_string(hook.Body().size()) + " bytes";
    }
    figures.Sizes.push_back(figure);
  }

  // Small hooks, one after another, while a large one is read, passed on and answered; and requests off
  // the route, which the daemon answers itself, so that their time is its loop's alone.
  std::atomic<bool> largeDone = false;
  std::thread large([&] {
    BridgeHook hook(daemon.Port(), HookPost(daemon.Route(), WriteBody("big", 16'000'000)));
    hook.Await(60s);
    largeDone = true;
  });
  figures.BesideAll = true;
  while (!largeDone) {
    auto start = Clock::now();
    BridgeHook small(daemon.Port(), HookRequest(daemon.Route(), "small"));
    figures.BesideAll = figures.BesideAll && small.Await(20s) == 200 && small.Body() == Allowed;
    figures.BesideSlowestMs = std::max(figures.BesideSlowestMs, Ms(Clock::now() - start));
    ++figures.Beside;
    start = Clock::now();
    BridgeHook offRoute(daemon.Port(), HookRequest("/nope", "small"));
    offRoute.Await(20s);
    figures.OffRouteSlowestMs = std::max(figures.OffRouteSlowestMs, Ms(Clock::now() - start));
  }
  large.join();
}

void Held(const std::string& program, Figures& figures) {
  constexpr int Held = 3;
  TestHubServer hub;
  hub.SetInvocationHandler(AnsweringThePing([](const TestHubRecord& record) {
    if (record.Target() != "RequestPermission") return TestHubReply::Void();
    return TestHubReply::NoAnswer();
  }));
  BridgeDaemon daemon(hub, program);
  if (!daemon.Start()) throw std::runtime_error("the daemon did not start:\n" + daemon.Output());
  figures.RssBeforeKiB = ResidentKiB(daemon.Pid());
  std::vector<std::unique_ptr<BridgeHook>> hooks;
  for (int i = 0; i < Held; ++i) {
    const std::string body = WriteBody("held" + std::to_string(i), 16'000'000);
    figures.HeldBytes += body.size();
    hooks.push_back(std::make_unique<BridgeHook>(daemon.Port(), HookPost(daemon.Route(), body)));
  }
  PollUntil([&] { return hub.InvocationsOf("RequestPermission").size() >= Held; }, 20s);
  std::this_thread::sleep_for(500ms);  // what the daemon frees after sending, it frees by then
  figures.HeldAsked = static_cast<int>(hub.InvocationsOf("RequestPermission").size());
  figures.RssHeldKiB = ResidentKiB(daemon.Pid());
}

Figures Measure(const std::string& program) {
  Figures figures;
  Sizes(program, figures);
  Held(program, figures);
  return figures;
}

void Print(const char* label, const Figures& f, const Figures* baseline) {
  std::printf("%s:\n", label);
  for (std::size_t i = 0; i < f.Sizes.size(); ++i) {
    const auto& s = f.Sizes[i];
    std::printf("  %5.1f MB: %-22s server asked: %-3s %8.1f ms", s.Bytes / 1e6, s.Reply.c_str(),
                s.Asked ? "yes" : "no", s.Ms);
    if (baseline && i < baseline->Sizes.size())
      std::printf("  (%.2f x the baseline's)", s.Ms / baseline->Sizes[i].Ms);
    std::printf("\n");
  }
  std::printf(
      "  beside a 16 MB hook: %d small hooks, %s, the slowest in %.1f ms; the slowest answer off the route "
      "%.1f ms (goal 1000 ms)\n",
      f.Beside, f.BesideAll ? "all decided" : "NOT all decided", f.BesideSlowestMs, f.OffRouteSlowestMs);
  const double growthMiB = (f.RssHeldKiB - f.RssBeforeKiB) / 1024.0;
  std::printf(
      "  held: %d of 3 asked; resident %.1f MiB before, %.1f MiB while %.1f MiB of bodies wait (%.2f x "
      "their bytes)\n",
      f.HeldAsked, f.RssBeforeKiB / 1024.0, f.RssHeldKiB / 1024.0, f.HeldBytes / 1048576.0,
      growthMiB / (f.HeldBytes / 1048576.0));
}

}  // namespace

int main(int argc, char** argv) {
  return RunAgainstBaseline<Figures>(argc, argv, "BridgeBodiesDaemonBench", Measure, Print);
}
