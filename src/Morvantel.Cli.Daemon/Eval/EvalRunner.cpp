/*
 * Implements the daemon's handlers for the four evaluation commands. The constructor puts lambdas
 * into the hub link's slots; each lambda calls a static Core function with a shared Impl, so a
 * running command keeps the state it uses alive. Each answering command opens a Scope that counts
 * it and links its cancellation to the stopping signal and to a per-run stop source kept in Runs,
 * then gets an authenticated client, calls the engine and turns each outcome or caught exception
 * into a result record. Prepare stores its context in the cache, question and finalize read it,
 * and finalize and cancel remove it; cancel also stops the run's source. DisposeAsync clears the
 * slots, stops everything, polls until the commands and relays end or the limit passes, then
 * cancels and joins the relays.
 */
#include "Morvantel.Cli.Daemon/Eval/EvalRunner.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Morvantel.Cli.Daemon/Eval/DaemonEvalObserver.h"
#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::daemon {

namespace asio = boost::asio;
using core::Text;
using core::TextOrEmpty;
using platform::CancellationToken;

namespace {

std::string WithoutTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Demangles the dynamic type name and keeps what follows the last "::" outside template brackets.
// For "a::b::Err<c::d>", depth is 1 at the inner "::", so only the one before Err counts, giving
// "Err<c::d>". When demangling fails (status nonzero), the raw name is scanned instead.
std::string ShortTypeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, so std::free is the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // The last component outside template arguments.
  std::size_t depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>' && depth > 0) --depth;
    // start points just past the pair, so a name with no "::" outside brackets is kept whole; the
    // bound check keeps name[i + 1] in range.
    if (depth == 0 && name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') start = i + 2;
  }
  return name.substr(start);
}

// A failed prepare result that carries only the error text; the two helpers below do the same for
// question and finalize results.
core::PrepareResult PrepareFailure(std::string error) {
  core::PrepareResult::Values values;
  values.Success = false;
  values.Error = std::move(error);
  return core::PrepareResult(std::move(values));
}

core::QuestionResult QuestionFailure(std::string error) {
  core::QuestionResult::Values values;
  values.Success = false;
  values.Error = std::move(error);
  return core::QuestionResult(std::move(values));
}

core::FinalizeResult FinalizeFailure(std::string error) {
  core::FinalizeResult::Values values;
  values.Success = false;
  values.Error = std::move(error);
  return core::FinalizeResult(std::move(values));
}

}  // namespace

struct EvalRunner::Impl {
  // The cancellation shared by the commands of one run that are running now.
  struct Run {
    platform::StopSource Source;
    std::size_t Users = 0;
  };

  Impl(asio::any_io_executor loop, ServerConnection& hub, EvalContextCache& cache,
       const DaemonConfig& settings, CancellationToken stopping, platform::logging::Logger log,
       EvalRunnerDependencies services)
      : Loop(std::move(loop)),
        Hub(hub),
        Cache(cache),
        BaseUrl(WithoutTrailingSlashes(settings.ServerUrl)),
        Stopping(std::move(stopping)),
        Log(std::move(log)),
        Engine{services.Http, services.Judge, services.Engine, services.Workers},
        Target(std::make_shared<EvalRelayTarget>()),
        Relays(Loop, [log = Log](std::exception_ptr error) {
          log.Error("An evaluation progress relay failed", error);
        }) {
    // The MCP command always comes from the settings' CliPath, overriding what the dependencies'
    // settings held.
    Engine.Settings.McpCommand = settings.CliPath;
    // Observers reach the hub and the relay group through Target; DisposeAsync nulls both after
    // the relays are joined.
    Target->Hub = &hub;
    Target->Relays = &Relays;
  }

  // Each command gets an observer of its own, bound to the loop, the shared target, and its run
  // and session ids.
  std::shared_ptr<DaemonEvalObserver> NewObserver(const Text& runId, const Text& sessionId) const {
    return DaemonEvalObserver::Create(Loop, Target, runId, sessionId, Log);
  }

  // Counts a running command and links its cancellation to the stopping signal and to its run's. Made at
  // the command's first step, so a cancel reaches it while it still gets its client.
  class Scope {
   public:
    // InFlight is counted first, so DisposeAsync's wait sees the command from its first step. With
    // a run id, the run's entry is reused or created and its Users raised.
    Scope(Impl& impl, const Text& runId) : impl_(impl) {
      impl_.InFlight.fetch_add(1);
      if (runId) {
        std::lock_guard lock(impl_.RunsMutex);
        auto& slot = impl_.Runs[*runId];
        if (!slot) slot = std::make_shared<Run>();
        ++slot->Users;
        run_ = slot;
        key_ = *runId;
      }
      // The token fires when the daemon stops or when the run's source is stopped; a command
      // without a run id links to Closing instead, so only disposal cancels it.
      linked_.emplace(impl_.Stopping, run_ ? run_->Source.Token() : impl_.Closing.Token());
    }
    ~Scope() {
      if (run_) {
        std::lock_guard lock(impl_.RunsMutex);
        const auto it = impl_.Runs.find(key_);
        // The decrement always happens. The entry is erased only by the last user and only if the
        // map still holds this same Run: after CancelRun, a new command of the same id may have
        // made a fresh Run under the key, and that one must stay.
        if (--run_->Users == 0 && it != impl_.Runs.end() && it->second == run_) impl_.Runs.erase(it);
      }
      impl_.InFlight.fetch_sub(1);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    CancellationToken Token() const { return linked_->Token(); }

   private:
    Impl& impl_;
    std::shared_ptr<Run> run_;
    std::string key_;
    std::optional<platform::LinkedStopSource> linked_;
  };

  // An unknown run id does nothing. The Run is taken out under the lock, and the stop, with
  // whatever it triggers, is requested after RunsMutex is released.
  void CancelRun(const std::string& runId) {
    std::shared_ptr<Run> run;
    {
      std::lock_guard lock(RunsMutex);
      const auto it = Runs.find(runId);
      if (it == Runs.end()) return;
      run = it->second;
      // Later commands of the run start afresh.
      Runs.erase(it);
    }
    run->Source.RequestStop();
  }

  asio::any_io_executor Loop;
  ServerConnection& Hub;
  EvalContextCache& Cache;
  const std::string BaseUrl;
  const CancellationToken Stopping;
  const platform::logging::Logger Log;
  core::EvalServiceDependencies Engine;
  std::shared_ptr<EvalRelayTarget> Target;
  platform::TaskGroup Relays;  // the progress relays' senders; they use the hub link
  platform::StopSource Closing;
  std::atomic<std::size_t> InFlight{0};
  bool Disposed = false;  // on the loop
  std::mutex RunsMutex;
  std::unordered_map<std::string, std::shared_ptr<Run>> Runs;  // guarded by RunsMutex
};

EvalRunner::EvalRunner(asio::any_io_executor loop, ServerConnection& hub, EvalContextCache& cache,
                       const DaemonConfig& settings, CancellationToken stopping,
                       platform::logging::Logger logger, EvalRunnerDependencies services)
    : impl_(std::make_shared<Impl>(std::move(loop), hub, cache, settings, std::move(stopping),
                                   std::move(logger), services)) {
  // The slots hold the runner's state, not the runner: a command still running when the runner goes keeps
  // what it uses.
  auto impl = impl_;
  // Each slot captures a copy of the shared Impl, not the runner.
  hub.OnPrepareEval.Set(
      [impl](const core::PrepareEvalCommand& command) { return HandlePrepareCore(impl, command); });
  hub.OnRunQuestion.Set(
      [impl](const core::RunQuestionCommand& command) { return HandleRunQuestionCore(impl, command); });
  hub.OnFinalizeEval.Set(
      [impl](const core::FinalizeEvalCommand& command) { return HandleFinalizeCore(impl, command); });
  hub.OnCancelEval.Set(
      [impl](const core::CancelEvalCommand& command) { return HandleCancelCore(impl, command); });
}

EvalRunner::~EvalRunner() = default;

// Rethrows to reach the exception's type: a std::exception gives "<short type>: <what()>", e.g.
// std::runtime_error("x") gives "runtime_error: x"; a null pointer or a non-std exception gives
// the fixed unknown text.
std::string EvalRunner::FailureText(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return ShortTypeName(typeid(e)) + ": " + e.what();
  } catch (...) {
  }
  return "Exception: An unknown error occurred.";
}

asio::awaitable<core::PrepareResult> EvalRunner::HandlePrepareAsync(core::PrepareEvalCommand command) {
  return HandlePrepareCore(impl_, std::move(command));
}

asio::awaitable<core::PrepareResult> EvalRunner::HandlePrepareCore(std::shared_ptr<Impl> impl,
                                                                   core::PrepareEvalCommand command) {
  // After DisposeAsync, a call throws cancellation instead of answering.
  if (impl->Disposed) throw platform::OperationCanceledError();
  Impl::Scope scope(*impl, command.EvalRunId());
  const auto client = co_await impl->Engine.Http.CreateAuthenticatedClientAsync(impl->BaseUrl, scope.Token());
  const auto observer = impl->NewObserver(command.EvalRunId(), command.SessionId());
  // The exception is kept and handled after the try block; every successful path returns from
  // inside it.
  std::exception_ptr failure;
  try {
    scope.Token().ThrowIfCancellationRequested();
    const auto context = co_await core::EvalService::PrepareAsync(
        impl->Engine, impl->BaseUrl, *client, command.SessionId(), command.Questions(), command.Chain(),
        command.ThresholdBytes(), *observer, scope.Token(), command.Model(), command.EvalRunId());
    // A null context answers with the fixed text and is not logged.
    if (!context) co_return PrepareFailure("context load failed");
    // A run cancelled while its context was on the way stays cancelled: the context is not cached.
    scope.Token().ThrowIfCancellationRequested();
    // Put may drop other, least recently used runs; each is logged, and later questions of those
    // runs answer not cached.
    for (const auto& dropped : impl->Cache.Put(command.EvalRunId(), context))
      impl->Log.Warning("Dropped the cached context of eval {RunId} to keep the cache within its size bound",
                        dropped);
    core::PrepareResult::Values values;
    values.Success = true;
    values.CanonicalSessionId = context->SessionId;
    values.TraceEntries = context->TraceEntries;
    values.TraceChars = context->TraceChars();
    values.ToolResultsTotal = context->Compaction.ToolResultsTotal();
    values.ToolResultsTruncated = context->Compaction.ToolResultsTruncated();
    values.BytesSaved = context->Compaction.BytesSaved();
    co_return core::PrepareResult(std::move(values));
  } catch (...) {
    failure = std::current_exception();
  }
  impl->Log.Error("PrepareEval failed for {RunId}", failure, TextOrEmpty(command.EvalRunId()));
  co_return PrepareFailure(FailureText(failure));
}

asio::awaitable<core::QuestionResult> EvalRunner::HandleRunQuestionAsync(core::RunQuestionCommand command) {
  return HandleRunQuestionCore(impl_, std::move(command));
}

asio::awaitable<core::QuestionResult> EvalRunner::HandleRunQuestionCore(std::shared_ptr<Impl> impl,
                                                                        core::RunQuestionCommand command) {
  if (impl->Disposed) throw platform::OperationCanceledError();
  Impl::Scope scope(*impl, command.EvalRunId());
  // Looked up before the client is made, so a missing or expired context answers at once; Get also
  // refreshes the entry's last access.
  const auto context = impl->Cache.Get(command.EvalRunId());
  if (!context) co_return QuestionFailure(std::string(NotCachedQuestion));
  const auto client = co_await impl->Engine.Http.CreateAuthenticatedClientAsync(impl->BaseUrl, scope.Token());
  // The context's session id is used, the canonical one returned by prepare, not one from this
  // command.
  const auto observer = impl->NewObserver(command.EvalRunId(), context->SessionId);
  std::exception_ptr failure;
  try {
    scope.Token().ThrowIfCancellationRequested();
    auto outcome = co_await core::EvalService::RunQuestionAsync(
        impl->Engine, *context, *client, impl->BaseUrl, command.Question(), context->Model, command.Index(),
        command.Total(), *observer, scope.Token());
    if (!outcome.Verdict) {
      // Only TimedOut and OutputTooLarge get their own text; Finished falls through to the plain
      // NoVerdict.
      switch (outcome.JudgeEnd) {
        case core::ClaudeCliEnd::TimedOut:
          co_return QuestionFailure(std::string(NoVerdictTimedOut));
        case core::ClaudeCliEnd::OutputTooLarge:
          co_return QuestionFailure(std::string(NoVerdictOutputTooLarge));
        case core::ClaudeCliEnd::Finished:
          break;
      }
      co_return QuestionFailure(std::string(NoVerdict));
    }
    core::QuestionResult::Values values;
    values.Success = true;
    values.Verdict = std::move(outcome.Verdict);
    co_return core::QuestionResult(std::move(values));
  } catch (...) {
    failure = std::current_exception();
  }
  // The question may be absent; its id then logs as empty.
  const Text questionId = command.Question() ? command.Question()->Id() : Text();
  impl->Log.Error("RunQuestion failed for {RunId}/{QuestionId}", failure, TextOrEmpty(command.EvalRunId()),
                  TextOrEmpty(questionId));
  co_return QuestionFailure(FailureText(failure));
}

asio::awaitable<core::FinalizeResult> EvalRunner::HandleFinalizeAsync(core::FinalizeEvalCommand command) {
  return HandleFinalizeCore(impl_, std::move(command));
}

asio::awaitable<core::FinalizeResult> EvalRunner::HandleFinalizeCore(std::shared_ptr<Impl> impl,
                                                                     core::FinalizeEvalCommand command) {
  if (impl->Disposed) throw platform::OperationCanceledError();
  Impl::Scope scope(*impl, command.EvalRunId());
  // As for a question: no context means an answer without a client and without touching the cache.
  const auto context = impl->Cache.Get(command.EvalRunId());
  if (!context) co_return FinalizeFailure(std::string(NotCachedFinalize));
  const auto client = co_await impl->Engine.Http.CreateAuthenticatedClientAsync(impl->BaseUrl, scope.Token());
  const auto observer = impl->NewObserver(command.EvalRunId(), context->SessionId);
  // Held in an optional because it is set inside the try block but returned only after the cache
  // entry is removed.
  std::optional<core::FinalizeResult> result;
  std::exception_ptr failure;
  try {
    scope.Token().ThrowIfCancellationRequested();
    auto aggregate = co_await core::EvalService::FinalizeAsync(impl->Engine, *context, *client, impl->BaseUrl,
                                                               command.Verdicts(), command.Model(), *observer,
                                                               scope.Token());
    if (aggregate) {
      core::FinalizeResult::Values values;
      values.Success = true;
      values.Aggregate = std::move(aggregate);
      result.emplace(std::move(values));
    } else {
      result = FinalizeFailure("finalize failed");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached after success, a failed aggregate or a caught error, so a finalized run's context is
  // freed whatever the outcome.
  impl->Cache.Remove(command.EvalRunId());
  if (failure) {
    impl->Log.Error("FinalizeEval failed for {RunId}", failure, TextOrEmpty(command.EvalRunId()));
    co_return FinalizeFailure(FailureText(failure));
  }
  co_return std::move(*result);
}

asio::awaitable<void> EvalRunner::HandleCancelAsync(core::CancelEvalCommand command) {
  return HandleCancelCore(impl_, std::move(command));
}

asio::awaitable<void> EvalRunner::HandleCancelCore(std::shared_ptr<Impl> impl,
                                                   core::CancelEvalCommand command) {
  const auto& runId = command.EvalRunId();
  // Removing first means a question arriving after the cancel finds no context, even before the
  // running commands see their stop.
  impl->Cache.Remove(runId);
  if (runId) impl->CancelRun(*runId);
  impl->Log.Information("Cancelled eval {RunId}", TextOrEmpty(runId));
  co_return;
}

asio::awaitable<void> EvalRunner::DisposeAsync(std::chrono::milliseconds limit) {
  const auto impl = impl_;
  // A second call returns at once.
  if (impl->Disposed) co_return;
  impl->Disposed = true;
  // Cleared slots stop new commands from arriving through the hub; Closing then stops commands
  // without a run id, and each Run's source stops the rest.
  impl->Hub.OnPrepareEval.Set({});
  impl->Hub.OnRunQuestion.Set({});
  impl->Hub.OnFinalizeEval.Set({});
  impl->Hub.OnCancelEval.Set({});
  impl->Closing.RequestStop();
  {
    std::lock_guard lock(impl->RunsMutex);
    for (auto& [id, run] : impl->Runs) run->Source.RequestStop();
  }
  // Polled: shutdown is rare, and a wait on counts touched from several places is not worth a primitive.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Polls every 10 ms; with the default 5-second limit, at most about 500 waits before it gives up
  // and cancels.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while ((impl->InFlight.load() > 0 || impl->Target->ActiveRelays.load() > 0) &&
         std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // A relay still sending now is cancelled: it must not outlive the hub link.
  impl->Relays.Cancel();
  co_await impl->Relays.JoinAsync();
  // After the join, the target is cut from the hub link and the relay group, so observers held by
  // late commands no longer reach them.
  impl->Target->Relays = nullptr;
  impl->Target->Hub = nullptr;
}

}  // namespace morvantel::daemon
