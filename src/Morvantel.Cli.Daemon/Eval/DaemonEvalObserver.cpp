/*
 * Turns each progress report of one evaluation run into a log line and, for the start, question,
 * retrospective, finish and failure reports, a queued hub send. Relay appends to the queue under
 * the mutex and, when no sender is running, marks draining_, counts one active relay on the target
 * and posts StartSender to the executor. StartSender spawns DrainAsync in the target's task group
 * or, once that group is gone, empties the queue with one warning per event. DrainAsync sends one
 * event at a time until the queue is empty, then clears draining_ and gives the count back.
 */
#include "Morvantel.Cli.Daemon/Eval/DaemonEvalObserver.h"

#include <utility>

#include <boost/asio/post.hpp>

#include "Morvantel.Cli.Daemon/Hub/ServerConnection.h"
#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::daemon {

namespace asio = boost::asio;
using core::Text;
using core::TextOrEmpty;
using platform::logging::LogLevel;

// Goes through make_shared because Relay and StartSender call shared_from_this, which needs the
// observer to be owned by a shared_ptr.
std::shared_ptr<DaemonEvalObserver> DaemonEvalObserver::Create(asio::any_io_executor executor,
                                                               std::shared_ptr<EvalRelayTarget> target,
                                                               Text runId, Text sessionId,
                                                               platform::logging::Logger logger) {
  return std::make_shared<DaemonEvalObserver>(std::move(executor), std::move(target), std::move(runId),
                                              std::move(sessionId), std::move(logger));
}

DaemonEvalObserver::DaemonEvalObserver(asio::any_io_executor executor,
                                       std::shared_ptr<EvalRelayTarget> target, Text runId, Text sessionId,
                                       platform::logging::Logger logger)
    : executor_(std::move(executor)),
      target_(std::move(target)),
      runId_(std::move(runId)),
      sessionId_(std::move(sessionId)),
      logger_(std::move(logger)) {}

// Logged only; nothing is relayed.
void DaemonEvalObserver::OnInfo(const std::string& message) {
  logger_.Debug("[eval {Run}] {Message}", TextOrEmpty(runId_), std::string_view(message));
}

// The run id logged and relayed here is the engine's evalRunId, while every later event uses the
// runId_ given at creation.
void DaemonEvalObserver::OnStarted(const std::string& evalRunId, const Text& model,
                                   std::int32_t questionCount) {
  logger_.Information("Eval {Run} started on session {Sid} (model {Model}, {Count} questions)",
                      std::string_view(evalRunId), TextOrEmpty(sessionId_), TextOrEmpty(model), questionCount);
  // Each send captures its values by copy, because the references the engine hands in may be gone
  // by the time the send runs on the loop.
  Relay([run = Text(evalRunId), sid = sessionId_, model, questionCount](
            ServerConnection& hub) { return hub.EvalStartedAsync(run, sid, model, questionCount); },
        "EvalStarted");
}

// Logged only; the tool-result counts and the bytes saved are ignored.
void DaemonEvalObserver::OnContextFetched(std::int32_t traceEntries, std::int32_t characters, std::int32_t,
                                          std::int32_t, std::int64_t) {
  logger_.Debug("Eval {Run} context fetched: {Entries} entries, {Chars} chars", TextOrEmpty(runId_), traceEntries,
                characters);
}

void DaemonEvalObserver::OnQuestionStarted(std::int32_t index, std::int32_t total, const Text& category,
                                           const Text& questionId) {
  logger_.Debug("[eval {Run}] [{Index}/{Total}] {Category}/{Question} started", TextOrEmpty(runId_), index, total,
                TextOrEmpty(category), TextOrEmpty(questionId));
  Relay(
      [run = runId_, sid = sessionId_, index, total, category, questionId](ServerConnection& hub) {
        return hub.EvalQuestionStartedAsync(run, sid, index, total, category, questionId);
      },
      "EvalQuestionStarted");
}

void DaemonEvalObserver::OnQuestionCompleted(std::int32_t index, std::int32_t total,
                                             const core::EvalQuestionVerdict& verdict, std::int64_t,
                                             std::int64_t) {
  logger_.Information("[eval {Run}] [{Index}/{Total}] {Question} -> {Score} ({Verdict})", TextOrEmpty(runId_),
                      index, total, TextOrEmpty(verdict.QuestionId()), verdict.Score(),
                      TextOrEmpty(verdict.Verdict()));
  // The category, id, score and verdict word are copied out of the verdict now; the verdict itself
  // is not kept.
  Relay(
      [run = runId_, sid = sessionId_, index, total, category = verdict.Category(),
       questionId = verdict.QuestionId(), score = verdict.Score(),
       word = verdict.Verdict()](ServerConnection& hub) {
        return hub.EvalQuestionCompletedAsync(run, sid, index, total, category, questionId, score, word);
      },
      "EvalQuestionCompleted");
}

void DaemonEvalObserver::OnQuestionFailed(std::int32_t index, std::int32_t total, const Text& category,
                                          const Text& questionId, const std::string& reason) {
  logger_.Warning("[eval {Run}] [{Index}/{Total}] {Category}/{Question} failed: {Reason}", TextOrEmpty(runId_),
                  index, total, TextOrEmpty(category), TextOrEmpty(questionId), std::string_view(reason));
  Relay(
      [run = runId_, sid = sessionId_, index, total, category, questionId,
       why = Text(reason)](ServerConnection& hub) {
        return hub.EvalQuestionFailedAsync(run, sid, index, total, category, questionId, why);
      },
      "EvalQuestionFailed");
}

void DaemonEvalObserver::OnFactRetained(const Text& category, const std::string& fact) {
  logger_.Debug("[eval {Run}] retained fact for {Category}: {Fact}", TextOrEmpty(runId_), TextOrEmpty(category),
                std::string_view(fact));
}

void DaemonEvalObserver::OnRetrospectiveStarted() {
  logger_.Information("[eval {Run}] retrospective started", TextOrEmpty(runId_));
  // The retrospective sends take the session id first and the run id second, the reverse of the
  // other eval events.
  Relay([sid = sessionId_,
         run = runId_](ServerConnection& hub) { return hub.EvalRetrospectiveStartedAsync(sid, run); },
        "EvalRetrospectiveStarted");
}

// Only the fact that the retrospective completed is logged and relayed; its content is ignored.
void DaemonEvalObserver::OnRetrospectiveCompleted(const core::EvalRetrospective&) {
  logger_.Information("[eval {Run}] retrospective completed", TextOrEmpty(runId_));
  Relay([sid = sessionId_,
         run = runId_](ServerConnection& hub) { return hub.EvalRetrospectiveCompletedAsync(sid, run); },
        "EvalRetrospectiveCompleted");
}

void DaemonEvalObserver::OnRetrospectiveFailed(const std::string& reason) {
  logger_.Warning("[eval {Run}] retrospective failed: {Reason}", TextOrEmpty(runId_), std::string_view(reason));
  Relay([sid = sessionId_, run = runId_, why = Text(reason)](
            ServerConnection& hub) { return hub.EvalRetrospectiveFailedAsync(sid, run, why); },
        "EvalRetrospectiveFailed");
}

void DaemonEvalObserver::OnFinished(const core::SessionEvalCompletedPayload& aggregate) {
  logger_.Information("Eval {Run} finished on session {Sid}: {Score}/5", TextOrEmpty(runId_), TextOrEmpty(sessionId_),
                      aggregate.OverallScore());
  Relay([run = runId_, sid = sessionId_, score = aggregate.OverallScore(), summary = aggregate.Summary()](
            ServerConnection& hub) { return hub.EvalFinishedAsync(run, sid, score, summary); },
        "EvalFinished");
}

void DaemonEvalObserver::OnFailed(const std::string& reason) {
  logger_.Warning("Eval {Run} failed on session {Sid}: {Reason}", TextOrEmpty(runId_), TextOrEmpty(sessionId_),
                  std::string_view(reason));
  Relay([run = runId_, sid = sessionId_,
         why = Text(reason)](ServerConnection& hub) { return hub.EvalFailedAsync(run, sid, why); },
        "EvalFailed");
}

// Tells a refused event apart from a queued one through `send`: it is set to null once queued, so
// a non-null `send` after the lock means the queue was full.
void DaemonEvalObserver::Relay(SendOperation send, std::string_view eventName) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    // With 64 events already waiting, a 65th is refused: `start` stays false and `send` keeps its
    // operation.
    if (queue_.size() >= MaxQueuedEvents) {
      start = false;
    } else {
      queue_.push_back({std::move(send), std::string(eventName)});
      // Only the call that finds no sender running starts one, and it counts that sender on the
      // target while still under the lock, so ActiveRelays already includes a sender that is only
      // posted and not yet running.
      start = !draining_;
      draining_ = draining_ || start;
      if (start) target_->ActiveRelays.fetch_add(1);
      // A moved-from std::function is not guaranteed to be empty, so it is cleared explicitly; the
      // check below depends on it.
      send = nullptr;
    }
  }
  if (send) {
    // The warning is written outside the lock, so logging never holds up other reports.
    LogRelayFailed(eventName, std::make_exception_ptr(platform::MorvantelError("too many events waiting")));
    return;
  }
  // Posting moves the start onto the loop whatever thread reported, and the captured shared
  // pointer keeps the observer alive until StartSender runs.
  if (start) asio::post(executor_, [self = shared_from_this()] { self->StartSender(); });
}

void DaemonEvalObserver::StartSender() {
  // A null Relays means the bridge has shut down, so no sender can be spawned.
  if (platform::TaskGroup* relays = target_->Relays) {
    relays->Spawn(DrainAsync(shared_from_this()));
    return;
  }
  std::deque<Pending> dropped;
  {
    std::lock_guard lock(mutex_);
    // The queue is taken whole under the lock and draining_ and the count are given back, so a
    // later Relay starts afresh and is dropped the same way; the warnings are written outside the
    // lock.
    dropped.swap(queue_);
    draining_ = false;
    target_->ActiveRelays.fetch_sub(1);
  }
  const auto closed =
      std::make_exception_ptr(platform::NotConnectedError("the evaluation bridge has shut down"));
  for (const Pending& event : dropped) LogRelayFailed(event.EventName, closed);
}

// Static and taking `self` by value, so the coroutine frame keeps the observer alive across every
// await.
asio::awaitable<void> DaemonEvalObserver::DrainAsync(std::shared_ptr<DaemonEvalObserver> self) {
  for (;;) {
    Pending next;
    {
      std::lock_guard lock(self->mutex_);
      // The emptiness check and the clearing of draining_ share one lock with Relay's push, so an
      // event queued at that moment is never left without a sender.
      if (self->queue_.empty()) {
        self->draining_ = false;
        self->target_->ActiveRelays.fetch_sub(1);
        co_return;
      }
      next = std::move(self->queue_.front());
      self->queue_.pop_front();
    }
    std::exception_ptr failure;
    try {
      // Hub is read afresh for each event, so once the bridge clears it the remaining events fail
      // one by one with NotConnectedError.
      ServerConnection* hub = self->target_->Hub;
      if (!hub) throw platform::NotConnectedError("the evaluation bridge has shut down");
      co_await next.Send(*hub);
    } catch (...) {
      failure = std::current_exception();
    }
    // The loop goes on after a failure, so one failed send does not drop the events queued behind
    // it.
    if (failure) self->LogRelayFailed(next.EventName, failure);
  }
}

void DaemonEvalObserver::LogRelayFailed(std::string_view eventName,
                                        const std::exception_ptr& error) const noexcept {
  logger_.Warning("Failed to relay {Event} for eval {Run}", error, eventName, TextOrEmpty(runId_));
}

}  // namespace morvantel::daemon
