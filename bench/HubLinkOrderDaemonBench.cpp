// The real daemon program against the test hub server across link losses, each run also through another
// build of the daemon given with --baseline (an earlier commit, say).
//
//   order    AGENTS agents (a shell script standing in for `claude`) print numbered lines while the link is
//            cut again and again for SECONDS, at seeded random moments and in turn by a dropped transport, a
//            server's Close that allows a reconnect and one that does not (a restart); the server takes
//            0-300 ms to answer each registration. Per agent and new link (an agent-link): whether anything
//            of the agent reached that link before its AgentRegistered there, and whether a line reached it
//            twice.
//   refused  A server whose message size limit DaemonConnect passes (it closes the link at every
//            registration): the connections made in SECONDS (40 by default), and the log's lines.
//
//   HubLinkOrderDaemonBench [order [SECONDS] [AGENTS] [--seed N]|refused [SECONDS]] [--baseline DAEMON]
//
// Build it in Release: cmake -DCMAKE_BUILD_TYPE=Release -DMORVANTEL_TESTS=ON -DMORVANTEL_BENCH=ON ...
// --target HubLinkOrderDaemonBench morvantel-daemon.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchDaemonWorld.h"
#include "Morvantel.Platform/Text/Base64.h"
#include "Support/ChildProcess.h"
#include "Support/TestHubServer.h"

using namespace morvantel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view AgentScript = R"SH(#!/bin/sh
i=0; while :; do echo "$MORVANTEL_AGENT_ID $i"; i=$((i+1)); sleep 0.01; done
)SH";

struct World : bench::BenchDaemonWorld {
  World(const fs::path& root, const std::string& label, testing::TestHubOptions options)
      : BenchDaemonWorld(root, "hub-link-order-bench-" + label, AgentScript, std::move(options)) {}

  void Start(const std::string& program) { Spawn(program); }
  void Launch(const std::string& id) const { server.SendRaw(LaunchRecord(id, "go")); }
  std::size_t Registrations() const { return server.InvocationsOf("DaemonConnect").size(); }
};

struct OrderFigures {
  int Cuts = 0;
  int AgentLinks = 0;
  int EarlyOutput = 0;     // agent-links with something of the agent before its AgentRegistered there
  int LinesTwice = 0;      // agent-links where a line arrived twice
  long Lines = 0;          // numbered lines received, over all links
  int NeverAnnounced = 0;  // agent-links with output but no AgentRegistered
};

OrderFigures MeasureOrder(const std::string& program, const fs::path& root, int seconds, int agents,
                          unsigned seed, const std::string& label) {
  World world(root, label, {});
  std::mt19937 random(seed);
  std::atomic<int> registrations = 0;
  std::atomic<unsigned> answerDelay = 0;
  world.server.SetInvocationHandler(testing::AnsweringThePing([&](const testing::TestHubRecord& record) {
    if (record.Target() == "DaemonConnect" && registrations++ > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(answerDelay.load()));
    return testing::TestHubReply::Void();
  }));
  world.Start(program);
  if (!testing::PollUntil([&] { return world.Registrations() >= 1; }, 120s))
    throw std::runtime_error("the daemon did not connect: " + world.daemon->StandardError());
  std::this_thread::sleep_for(500ms);
  std::vector<std::string> ids;
  for (int i = 0; i < agents; ++i) {
    ids.push_back("agent-" + std::to_string(i));
    world.Launch(ids.back());
  }
  std::this_thread::sleep_for(2s);

  OrderFigures figures;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::uniform_int_distribution<int> pause(500, 3000);
  std::uniform_int_distribution<unsigned> delay(0, 300);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    answerDelay = delay(random);
    const std::size_t before = world.Registrations();
    switch (figures.Cuts++ % 3) {
      case 0:
        world.server.Drop();
        break;
      case 1:
        world.server.SendClose(std::nullopt, true);
        break;
      default:
        world.server.SendClose(std::nullopt, false);
        break;
    }
    if (!testing::PollUntil([&] { return world.Registrations() > before; }, 120s))
      throw std::runtime_error("the daemon did not register again");
  }
  std::this_thread::sleep_for(1s);

  // Per link and agent: the order of what arrived, and the lines.
  struct Seen {
    bool Announced = false;
    bool Early = false;
    bool Output = false;
    std::set<long> Lines;
    bool Twice = false;
    std::string Partial;
  };
  std::map<std::pair<int, std::string>, Seen> links;
  for (const auto& record : world.server.RecordsOfType(1)) {
    if (record.Connection == 0) continue;  // the launches' own link
    const std::string target = record.Target();
    if (target == "DaemonConnect") continue;  // names the live agents
    const std::string arguments = record.ArgumentsJson();
    for (const auto& id : ids) {
      if (arguments.find("\"" + id + "\"") == std::string::npos) continue;
      Seen& seen = links[{record.Connection, id}];
      if (target == "AgentRegistered") seen.Announced = true;
      if (!seen.Announced && target != "AgentRegistered") seen.Early = true;
      if (target != "SendTerminalOutput") continue;
      seen.Output = true;
      const auto at = arguments.find(R"("base64_data":")") + 15;
      std::string text =
          seen.Partial + platform::text::DecodeBase64(arguments.substr(at, arguments.find('"', at) - at));
      std::size_t from = 0;
      for (auto nl = text.find("\r\n"); nl != std::string::npos;
           from = nl + 2, nl = text.find("\r\n", from)) {
        const std::string line = text.substr(from, nl - from);
        if (!line.starts_with(id + " ")) continue;
        try {
          const long number = std::stol(line.substr(id.size() + 1));
          if (!seen.Lines.insert(number).second) seen.Twice = true;
          ++figures.Lines;
        } catch (const std::exception&) {
        }
      }
      seen.Partial = text.substr(from);
    }
  }
  for (const auto& [key, seen] : links) {
    ++figures.AgentLinks;
    figures.EarlyOutput += seen.Early;
    figures.LinesTwice += seen.Twice;
    figures.NeverAnnounced += seen.Output && !seen.Announced;
  }
  world.daemon->Signal(SIGINT);
  world.daemon->WaitForExit(60s);
  return figures;
}

struct RefusedFigures {
  int Connections = 0;
  std::size_t HandlerThrew = 0;
  std::size_t ClosedLines = 0;
};

std::size_t CountOf(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

RefusedFigures MeasureRefused(const std::string& program, const fs::path& root, int seconds,
                              const std::string& label) {
  testing::TestHubOptions limited;
  limited.MaxMessageBytes = 128;
  World world(root, label, limited);
  world.server.SetInvocationHandler(testing::AnsweringThePing());
  world.Start(program);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  RefusedFigures figures;
  figures.Connections = world.server.ConnectionCount();
  const std::string out = world.daemon->StandardOutput();
  figures.HandlerThrew = CountOf(out, "The Reconnected handler of the hub connection threw");
  figures.ClosedLines = CountOf(out, "The server closed the hub link right after DaemonConnect");
  world.daemon->Signal(SIGINT);
  world.daemon->WaitForExit(60s);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  std::optional<std::string> baseline;
  unsigned seed = 53;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--baseline" && i + 1 < argc)
      baseline = argv[++i];
    else if (arg == "--seed" && i + 1 < argc)
      seed = static_cast<unsigned>(std::stoul(argv[++i]));
    else
      args.push_back(arg);
  }
  const std::string section = args.empty() ? "" : args[0];
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path root = fs::temp_directory_path() / ("hub-link-order-bench-" + std::to_string(::getpid()));
  const auto builds = bench::BuildsToRun(baseline);
  int code = 0;
  try {
    int run = 0;
    if (section.empty() || section == "order") {
      const int seconds = args.size() > 1 ? std::stoi(args[1]) : 60;
      const int agents = args.size() > 2 ? std::stoi(args[2]) : 4;
      for (const auto& [label, program] : builds) {
        const std::string folder = std::to_string(++run);
        const auto f = MeasureOrder(program, root / folder, seconds, agents, seed, folder);
        std::printf(
            "order, %d agents, %d s, seed %u, %s: %d cuts, %d agent-links, %d with output before their "
            "announcement, %d with a line twice, %d with output never announced, %ld lines\n",
            agents, seconds, seed, label.c_str(), f.Cuts, f.AgentLinks, f.EarlyOutput, f.LinesTwice,
            f.NeverAnnounced, f.Lines);
        std::fflush(stdout);
      }
    }
    if (section.empty() || section == "refused") {
      const int seconds = section == "refused" && args.size() > 1 ? std::stoi(args[1]) : 40;
      std::optional<int> before;
      for (const auto& [label, program] : builds) {
        const std::string folder = std::to_string(++run);
        const auto f = MeasureRefused(program, root / folder, seconds, folder);
        std::printf(
            "refused, %d s, %s: %d connections, %zu lines 'The Reconnected handler of the hub connection "
            "threw', %zu lines 'The server closed the hub link right after DaemonConnect'",
            seconds, label.c_str(), f.Connections, f.HandlerThrew, f.ClosedLines);
        if (before)
          std::printf("; against the baseline: %.3f x", f.Connections / static_cast<double>(*before));
        std::printf("\n");
        std::fflush(stdout);
        if (!before) before = f.Connections;
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "HubLinkOrderDaemonBench: %s\n", error.what());
    code = 1;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return code;
}
