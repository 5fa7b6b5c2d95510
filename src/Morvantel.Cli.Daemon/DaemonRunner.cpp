#include "Morvantel.Cli.Daemon/DaemonRunner.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "Morvantel.Cli.Core/Auth/HttpClientExtensions.h"
#include "Morvantel.Cli.Core/Auth/TokenStore.h"
#include "Morvantel.Cli.Core/Config/AppConfig.h"
#include "Morvantel.Cli.Core/Config/RepoPathStore.h"
#include "Morvantel.Cli.Core/Config/StandardError.h"
#include "Morvantel.Cli.Core/DaemonLockPaths.h"
#include "Morvantel.Cli.Core/Eval/ClaudeCliRunner.h"
#include "Morvantel.Cli.Core/PathHelpers.h"
#include "Morvantel.Cli.Daemon/Agents/AgentOrchestrator.h"
#include "Morvantel.Cli.Daemon/Agents/AgentRecordStore.h"
#include "Morvantel.Cli.Daemon/Agents/LeftoverAgentSweep.h"
#include "Morvantel.Cli.Daemon/Bridge/AttachmentDownloader.h"
#include "Morvantel.Cli.Daemon/Bridge/LocalPermissionBridge.h"
#include "Morvantel.Cli.Daemon/DaemonHost.h"
#include "Morvantel.Cli.Daemon/DaemonLock.h"
#include "Morvantel.Cli.Daemon/DaemonSettingsPhase.h"
#include "Morvantel.Cli.Daemon/DaemonVersion.h"
#include "Morvantel.Cli.Daemon/EnvironmentLookup.h"
#include "Morvantel.Cli.Daemon/Eval/EvalContextCache.h"
#include "Morvantel.Cli.Daemon/Eval/EvalRunner.h"
#include "Morvantel.Cli.Daemon/Hub/ServerConnection.h"
#include "Morvantel.Cli.Daemon/Launchers/ClaudeLauncher.h"
#include "Morvantel.Cli.Daemon/Launchers/CliResolver.h"
#include "Morvantel.Cli.Daemon/Launchers/CodexLauncher.h"
#include "Morvantel.Cli.Daemon/Pty/PtyProcessFactory.h"
#include "Morvantel.Cli.Daemon/Repos/RepoMatcher.h"
#include "Morvantel.Cli.Daemon/Repos/WorktreeManager.h"
#include "Morvantel.Cli.Daemon/RollingFileLoggerProvider.h"
#include "Morvantel.Cli.Daemon/TerminationSignals.h"
#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Http/HttpTransport.h"
#include "Morvantel.Platform/Http/LogSafeUrl.h"
#include "Morvantel.Platform/Logging/ConsoleLogSink.h"
#include "Morvantel.Platform/Logging/LoggerFactory.h"
#include "Morvantel.Platform/Logging/QueuedLogSink.h"
#include "Morvantel.Platform/Process/OrphanReaper.h"
#include "Morvantel.Platform/Process/ProcessRunner.h"
#include "Morvantel.Platform/Process/ProcessTreeKiller.h"

namespace morvantel::daemon {

namespace asio = boost::asio;
using platform::logging::LogLevel;
using platform::logging::LogMethod;

namespace {

constexpr LogMethod<std::string_view, std::string_view> DaemonStartingEvent{
    LogLevel::Information, "LogDaemonStarting",
    "morvantel daemon '{Name}' starting, connecting to '{ServerUrl}'"};

// A warning of the settings, which standard error has shown, repeated in the log file.
constexpr LogMethod<std::string_view> SettingsWarningEvent{LogLevel::Warning, "LogSettingsWarning", "{Line}"};

// One line, whatever the error's text holds.
void WriteFailureLine(std::string_view what, const std::exception_ptr& error) noexcept {
  try {
    std::string line =
        "morvantel-daemon: " + std::string(what) + ": " + platform::ErrorMessage(error, "unknown error");
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    core::WriteStandardErrorLine(line);
  } catch (...) {
    core::WriteStandardErrorLine("morvantel-daemon: the daemon failed");
  }
}

constexpr LogMethod<std::string_view, std::string_view> AgentProgramFoundEvent{
    LogLevel::Information, "LogAgentProgramFound", "Agent program for {Vendor}: {Path}"};
constexpr LogMethod<std::string_view, std::string_view, std::string_view> NoAgentProgramEvent{
    LogLevel::Warning, "LogNoAgentProgram",
    "No agent program found (looked for '{ClaudePath}' and '{CodexPath}' with PATH={SearchPath}): "
    "this daemon can run no agent. Set MORVANTEL_CLAUDE_PATH or MORVANTEL_CODEX_PATH, or "
    "daemon.claude_path or daemon.codex_path in the profile, to the program's full path"};

constexpr LogMethod<std::string_view> MissingHomeEvent{
    LogLevel::Warning, "LogMissingHome",
    "The home folder '{Home}' does not exist: the agents' own settings (~/.claude.json, ~/.codex) cannot "
    "be kept there; set HOME to an existing folder, or leave it unset for the account's home"};

// A HOME that is not an absolute path is replaced by the account's home, for the daemon and its agents
// alike; an absolute one that names nothing is taken as it stands, and said once.
void WarnOfMissingHome(const platform::logging::Logger& log) {
  const std::string home = core::PathHelpers::HomeDirectory();
  std::error_code error;
  if (!std::filesystem::is_directory(home, error)) MissingHomeEvent(log, home);
}

// The agent programs, in the launchers' registration order (Claude Code, then Codex), that can be found;
// sorted by name. A user service's PATH often lacks them, so the log says what was found where, or what to
// set when nothing was.
std::vector<std::string> FindSupportedVendors(const DaemonConfig& config,
                                              const platform::logging::Logger& log) {
  const std::pair<std::string_view, const std::string*> launchers[] = {{"claude", &config.ClaudePath},
                                                                       {"codex", &config.CodexPath}};
  std::vector<std::string> vendors;
  for (const auto& [vendor, programPath] : launchers) {
    if (const auto found = CliResolver::Find(*programPath)) {
      vendors.emplace_back(vendor);
      AgentProgramFoundEvent(log, vendor, found->string());
    }
  }
  if (vendors.empty()) {
    const char* searchPath = std::getenv("PATH");
    NoAgentProgramEvent(log, config.ClaudePath, config.CodexPath, searchPath ? searchPath : "(not set)");
  }
  std::sort(vendors.begin(), vendors.end());
  return vendors;
}

// The server the sign-in tokens are presented to, and the profile that chose it by name when
// MORVANTEL_PROFILE did (a URL from the command line or MORVANTEL_URL leaves no profile name).
core::TokenServer TokenServerOf(const DaemonConfig& config) {
  core::TokenServer server{config.ServerUrl, std::nullopt};
  const auto resolution = core::AppConfig::ActiveResolution();
  if (resolution && resolution->ProfileName && core::NonEmpty(ReadProcessEnvironment("MORVANTEL_PROFILE")))
    server.Profile = resolution->ProfileName;
  return server;
}

// Everything after the lock is held: built in the container's order, torn down in reverse.
// `config` belongs to the caller, which awaits this at once.
asio::awaitable<int> RunWithLockAsync(DaemonConfig& config, DaemonLock& lock,
                                      const platform::logging::LoggerFactory& logs,
                                      platform::StopSource stopSource) {
  const auto loop = co_await asio::this_coro::executor;
  config.InstanceId = lock.InstanceId();
  config.Version = DaemonRunner::ResolveDaemonVersion();

  platform::WorkerPool workers(2);
  // One runner, with its tree killer, for git, the repository search and the judge.
  const auto treeKiller = std::make_shared<platform::process::ProcessTreeKiller>(workers);
  platform::process::ProcessRunner processRunner(loop, *treeKiller);
  // The daemon is a child subreaper (Main): what its agents leave behind comes to it, and is reaped here.
  platform::process::OrphanReaper orphans(loop);
  platform::http::HttpTransport http;
  core::TokenStoreOptions tokenOptions;
  tokenOptions.Log = logs.CreateLogger(core::TokenStore::LogCategory);
  tokenOptions.Server = TokenServerOf(config);
  core::TokenStore tokens(loop, http, std::move(tokenOptions));
  core::RepoPathStore repoPaths(loop, workers);
  WorktreeManager worktrees(config, processRunner, workers, logs.CreateLogger(WorktreeManager::LogCategory));
  // The evaluation bridge's server client factory and judge.
  core::HttpClientExtensions serverHttp(http, tokens);
  const core::ClaudeCliRunner judge(processRunner);

  const auto log = logs.CreateLogger(DaemonRunner::LogCategory);
  DaemonRunner::LogDaemonStarting(log, config.Name, config.ServerUrl);
  WarnOfMissingHome(log);
  config.SupportedVendors = FindSupportedVendors(config, log);

  DaemonHost host(loop, std::move(stopSource), logs.CreateLogger(DaemonHost::LifetimeCategory));
  ServerConnectionServices services{tokens, repoPaths, http, logs};
  ServerConnection hub(loop, config, services, logs.CreateLogger(ServerConnection::LogCategory));
  // Written by the hub link's rejection handler on the loop, read after the wait.
  auto nameInUse = std::make_shared<std::atomic<bool>>(false);
  hub.OnNameInUse.Add([nameInUse, &host](const std::string&) {
    nameInUse->store(true);
    host.StopApplication();
  });
  // The host's one hosted service: it listens before the first connection and stops with the host, before
  // agent hosting is disposed.
  auto bridge = std::make_shared<LocalPermissionBridge>(
      loop, hub, logs.CreateLogger(LocalPermissionBridge::LogCategory));
  host.AddHostedService(bridge);
  const auto stopping = host.ApplicationStopping();

  std::exception_ptr failure;
  std::string_view failedStep;
  bool connected = false;
  try {
    co_await host.StartAsync(stopping);
  } catch (const platform::OperationCanceledError&) {
    // A termination request during the start: an ordinary stop.
  } catch (...) {
    failure = std::current_exception();
    failedStep = "the host could not start";
  }
  // Beside the lock, whose holder alone writes there.
  const AgentRecordStore agentRecords(
      core::DaemonLockPaths::AgentRecordsPath(config.Name, lock.LockFilePath().parent_path()),
      DaemonRun{
          .RunId = config.InstanceId, .Pid = ::getpid(), .StartTicks = DaemonLock::ProcessStartTicks()});
  std::map<std::string, std::shared_ptr<IHostedAgentLauncher>, std::less<>> launchers{
      {"claude", std::make_shared<ClaudeLauncher>(
                     config, logs.CreateLogger("Morvantel.Cli.Daemon.Launchers.ClaudeLauncher"))},
      {"codex", std::make_shared<CodexLauncher>(
                    config, logs.CreateLogger("Morvantel.Cli.Daemon.Launchers.CodexLauncher"))}};
  if (!failure) {
    // What agents of an earlier run under this name left when it died, before any agent of this one, and
    // before the first connection: it needs only the lock, and a launch sent as soon as the daemon is
    // registered finds agent hosting there.
    LeftoverAgentSweep leftovers(
        {.Records = agentRecords, .Worktrees = worktrees, .Launchers = launchers, .Workers = workers},
        logs.CreateLogger(LeftoverAgentSweep::LogCategory));
    co_await leftovers.RunAsync();
    try {
      co_await hub.ConnectAsync(stopping);
      connected = true;
    } catch (const platform::OperationCanceledError&) {
      // Stopped while the first connection was still being retried: an ordinary stop.
    } catch (...) {
      if (!nameInUse->load()) {
        failure = std::current_exception();
        failedStep = "the first connection failed";
      }
    }
  }

  // Agent hosting: built only once connected, after the worktree sweep; disposed right after the lock goes.
  const auto pty = CreatePtyProcessFactory(loop, workers);
  const auto orchestratorLog = logs.CreateLogger(AgentOrchestrator::LogCategory);
  AttachmentDownloader attachments(http, tokens, config.ServerUrl, orchestratorLog);
  RepoMatcher repoMatcher(config, repoPaths, workers, processRunner,
                          logs.CreateLogger(RepoMatcher::LogCategory));
  std::optional<AgentOrchestrator> orchestrator;
  std::optional<EvalContextCache> evalCache;
  std::optional<EvalRunner> evalRunner;
  if (connected) {
    // No agent exists yet, so nothing the sweep finds is in use. Housekeeping only: a place that cannot be
    // listed is logged and start-up goes on.
    try {
      co_await worktrees.CleanupOrphanedAsync();
    } catch (...) {
      log.Error("The sweep of leftover worktrees failed", std::current_exception());
    }
    AgentOrchestratorServices agentServices{
        .Config = config,
        .Hub = hub,
        .Worktrees = worktrees,
        .Records = &agentRecords,
        .FindRepo =
            [&repoMatcher](core::FindRepoForRemoteRequest request, platform::CancellationToken cancel) {
              return repoMatcher.FindAsync(std::move(request), std::move(cancel));
            },
        .Pty = *pty,
        .Attachments = attachments,
        .Bridge = bridge.get(),
        .Launchers = launchers,
        .RepoPaths = repoPaths,
        .Processes = processRunner,
        .Workers = workers,
        .HostStopping = stopping};
    // It attaches the agent handlers and drives the liveness tick from here on.
    orchestrator.emplace(loop, std::move(agentServices), orchestratorLog);
    evalCache.emplace(loop);
    evalRunner.emplace(loop, hub, *evalCache, config, stopping, logs.CreateLogger(EvalRunner::LogCategory),
                       EvalRunnerDependencies{serverHttp, judge, {}, &workers});
    try {
      co_await host.WaitForShutdownAsync();
    } catch (...) {
      failure = std::current_exception();
      failedStep = "the wait for the stop failed";
    }
  }

  // The lock goes first, as the pid file must not outlive a daemon that is on its way out.
  lock.Dispose();
  if (orchestrator) {
    try {
      co_await orchestrator->DisposeAsync();
    } catch (...) {
      log.Error("Ending the hosted agents failed", std::current_exception());
    }
  }
  // Its commands and their relayed events end before the hub link they use.
  if (evalRunner) co_await evalRunner->DisposeAsync();
  if (evalCache) evalCache->Dispose();
  try {
    co_await hub.DisposeAsync();
  } catch (...) {
    log.Error("Closing the hub link failed", std::current_exception());
  }
  // After the hub link, whose token fetches wait for renewals: one still running is cancelled here, as
  // it uses the store and the transport, locals of this frame.
  co_await tokens.CloseAsync();
  co_await host.StopAsync();
  // Whatever is still adopted (left by an agent that also dropped its id from its environment, say) must not
  // outlive the daemon: one walk for all of it, repeated while more is adopted, for 2 s at most; then what
  // is left is killed without a search.
  co_await orphans.EndAdoptedAsync(*treeKiller, std::chrono::seconds(2));

  if (failure) {
    WriteFailureLine(failedStep, failure);
    co_return DaemonRunner::ExitFailure;
  }
  co_return nameInUse->load() ? DaemonRunner::ExitNameInUse : DaemonRunner::ExitStopped;
}

// Writes what is still queued when the run ends, for a bounded time.
struct CloseLogAtEnd {
  std::shared_ptr<platform::logging::QueuedLogSink> Sink;
  ~CloseLogAtEnd() { Sink->Close(); }
};

asio::awaitable<int> RunCoreAsync(std::vector<std::string> args) {
  // Before anything else: from here on a termination request ends the start in order.
  const TerminationSignals signals(co_await asio::this_coro::executor);
  // The settings' lines for the user, which a log file repeats once it is open.
  std::vector<std::string> settingsLines;
  DaemonSettingsPhase::Inputs inputs;
  inputs.WriteLine = [&settingsLines](std::string_view line) {
    core::WriteStandardErrorLine(line);
    try {
      settingsLines.emplace_back(line);
    } catch (...) {
      // Out of memory: the log file lacks this line; standard error has it.
    }
  };
  auto first = DaemonSettingsPhase::RunFirstHalf(args, inputs);
  if (const auto* exit = std::get_if<DaemonSettingsPhase::Exit>(&first)) co_return exit->ExitCode;
  auto firstHalf = std::get<DaemonSettingsPhase::FirstHalf>(std::move(first));

  // Exactly one sink: the rolling file with --log-file, else the console; behind a queue, so that no thread
  // of the daemon waits on a reader or a disk.
  std::shared_ptr<platform::logging::ILogSink> sink;
  const bool toFile = firstHalf.LogFilePath.has_value();
  if (toFile) {
    try {
      sink =
          std::make_shared<RollingFileLoggerProvider>(*firstHalf.LogFilePath, DaemonRunner::LogFileMaxBytes);
    } catch (...) {
      WriteFailureLine("cannot open the log file", std::current_exception());
      co_return DaemonRunner::ExitFailure;
    }
  } else {
    sink = std::make_shared<platform::logging::ConsoleLogSink>(STDOUT_FILENO, LogLevel::Information);
  }
  const CloseLogAtEnd queued{std::make_shared<platform::logging::QueuedLogSink>(std::move(sink))};
  platform::logging::LoggerFactory logs(LogLevel::Information);
  logs.AddSink(queued.Sink);

  auto second = DaemonSettingsPhase::RunSecondHalf(std::move(firstHalf), args, inputs);
  if (const auto* exit = std::get_if<DaemonSettingsPhase::Exit>(&second)) co_return exit->ExitCode;
  auto config = std::get<DaemonConfig>(std::move(second));
  if (toFile) {
    const auto log = logs.CreateLogger(DaemonRunner::LogCategory);
    for (const auto& line : settingsLines) SettingsWarningEvent(log, line);
  }

  std::optional<DaemonLock> lock;
  try {
    lock = DaemonLock::TryAcquire(config.Name, core::DaemonLockPaths::LockDirectory());
  } catch (...) {
    WriteFailureLine("cannot take the daemon lock", std::current_exception());
    co_return DaemonRunner::ExitFailure;
  }
  if (!lock) {
    core::WriteStandardErrorLine(DaemonRunner::LockHeldMessage(config.Name));
    co_return DaemonRunner::ExitLockHeld;
  }
  const int exitCode = co_await RunWithLockAsync(config, *lock, logs, signals.Stopping());
  co_return exitCode;
}

}  // namespace

asio::awaitable<int> DaemonRunner::RunAsync(std::vector<std::string> args) {
  try {
    co_return co_await RunCoreAsync(std::move(args));
  } catch (...) {
    WriteFailureLine("the daemon failed", std::current_exception());
  }
  co_return ExitFailure;
}

std::string DaemonRunner::ResolveDaemonVersion() {
  return daemon::ResolveDaemonVersion();
}

void DaemonRunner::LogDaemonStarting(const platform::logging::Logger& logger, std::string_view name,
                                     std::string_view serverUrl) noexcept {
  try {
    DaemonStartingEvent(logger, name, platform::http::LogSafeUrl(serverUrl));
  } catch (...) {
    // Only the copy of the URL can fail; a log call never throws.
  }
}

std::string DaemonRunner::LockHeldMessage(std::string_view name) {
  const std::string raw(name);
  return "Another morvantel-daemon is already running under the name '" + raw +
         "' on this machine. Either stop it (`morvantel daemon stop --name " + raw +
         "`) or start this one with a different `--name`.";
}

}  // namespace morvantel::daemon
