#pragma once
// The daemon's side of a session evaluation: the handlers of the four evaluation commands of the hub link.
// Each answering command becomes one call of the evaluation engine with an authenticated client and an
// observer of its own; prepared contexts are kept in the EvalContextCache between the commands of a run;
// every outcome of the engine is answered with a result record.
//
// A "CancelEval" removes the run's context and also cancels the commands of that run still running, from
// their first step on (also while they still get their client): their judges' process trees are killed,
// a prepare does not cache its context, and they answer with the cancellation's failure text.
//
// Failure text of an error that escapes the engine call: the error's type name without namespace, ": ",
// its message. An error while the authenticated client is created is not caught: it fails the invocation.
//
// Lifetime: created once, after the first connection, by the composition root; DisposeAsync before the hub
// link is disposed. Handlers run on the loop; commands run concurrently, without limit or lock.

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "Morvantel.Cli.Core/Auth/HttpClientExtensions.h"
#include "Morvantel.Cli.Core/Eval/ClaudeCliRunner.h"
#include "Morvantel.Cli.Core/Eval/EvalService.h"
#include "Morvantel.Cli.Core/Records/EvalCommandRecords.h"
#include "Morvantel.Cli.Core/Records/EvalResultRecords.h"
#include "Morvantel.Cli.Daemon/DaemonConfig.h"
#include "Morvantel.Cli.Daemon/Eval/EvalContextCache.h"
#include "Morvantel.Cli.Daemon/Hub/ServerConnection.h"
#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::daemon {

// What the bridge uses besides the hub link and the cache; each outlives the bridge.
struct EvalRunnerDependencies {
  core::HttpClientExtensions& Http;
  const core::ClaudeCliRunner& Judge;
  // Judge limits and the retry window; the MCP command is always the settings' CliPath.
  core::EvalServiceSettings Engine{};
  // Where a prepare reads its context; none: on the loop.
  platform::WorkerPool* Workers = nullptr;
};

class EvalRunner {
 public:
  static constexpr std::string_view LogCategory = "Morvantel.Cli.Daemon.Eval.EvalRunner";
  static constexpr std::string_view NotCachedQuestion = "context not cached (prepare missing or expired)";
  static constexpr std::string_view NotCachedFinalize = "context not cached";
  // A question without a verdict; the judge's end is named when the runner ended it.
  static constexpr std::string_view NoVerdict = "verdict null";
  static constexpr std::string_view NoVerdictTimedOut = "verdict null (judge timed out)";
  static constexpr std::string_view NoVerdictOutputTooLarge = "verdict null (judge output too large)";

  // Keeps ServerUrl without trailing "/" and `stopping`, and sets the hub link's four evaluation slots.
  EvalRunner(boost::asio::any_io_executor loop, ServerConnection& hub, EvalContextCache& cache,
             const DaemonConfig& settings, platform::CancellationToken stopping,
             platform::logging::Logger logger, EvalRunnerDependencies services);
  ~EvalRunner();
  EvalRunner(const EvalRunner&) = delete;
  EvalRunner& operator=(const EvalRunner&) = delete;

  boost::asio::awaitable<core::PrepareResult> HandlePrepareAsync(core::PrepareEvalCommand command);
  boost::asio::awaitable<core::QuestionResult> HandleRunQuestionAsync(core::RunQuestionCommand command);
  boost::asio::awaitable<core::FinalizeResult> HandleFinalizeAsync(core::FinalizeEvalCommand command);
  boost::asio::awaitable<void> HandleCancelAsync(core::CancelEvalCommand command);

  // Clears the slots, cancels what still runs, waits (at most `limit`) for the commands and their relayed
  // events to end, then cancels and awaits the relays still sending and closes their way to the hub link. Once; on the loop.
  boost::asio::awaitable<void> DisposeAsync(std::chrono::milliseconds limit = std::chrono::seconds(5));

  // "<type name without namespace>: <message>".
  static std::string FailureText(const std::exception_ptr& error);

 private:
  struct Impl;
  // The handlers' bodies hold the state, not the runner, so a command outlives a runner that goes first.
  static boost::asio::awaitable<core::PrepareResult> HandlePrepareCore(std::shared_ptr<Impl> impl,
                                                                       core::PrepareEvalCommand command);
  static boost::asio::awaitable<core::QuestionResult> HandleRunQuestionCore(std::shared_ptr<Impl> impl,
                                                                            core::RunQuestionCommand command);
  static boost::asio::awaitable<core::FinalizeResult> HandleFinalizeCore(std::shared_ptr<Impl> impl,
                                                                         core::FinalizeEvalCommand command);
  static boost::asio::awaitable<void> HandleCancelCore(std::shared_ptr<Impl> impl,
                                                       core::CancelEvalCommand command);
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvantel::daemon
