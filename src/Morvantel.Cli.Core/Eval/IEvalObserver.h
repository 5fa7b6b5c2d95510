#pragma once
// The progress sink of the evaluation engine: one call per step it reports, in the order it reaches them.
// The engine never waits on an observer beyond the call itself, so an implementation that talks to the
// network must hand the work off and return. Calls come from the task that runs the engine operation;
// an observer shared by concurrent operations must accept calls from several of them.

#include <cstdint>
#include <string>

#include "Morvantel.Cli.Core/Records/EvalVerdictRecords.h"
#include "Morvantel.Cli.Core/Records/RecordKinds.h"

namespace morvantel::core {

class IEvalObserver {
 public:
  virtual ~IEvalObserver() = default;

  // A diagnostic line: each log line of a judge run (indented by two blanks), a fact that was not kept.
  virtual void OnInfo(const std::string& message) = 0;
  virtual void OnStarted(const std::string& evalRunId, const Text& model, std::int32_t questionCount) = 0;
  // `characters` counts UTF-16 code units of the reply body.
  virtual void OnContextFetched(std::int32_t traceEntries, std::int32_t characters,
                                std::int32_t toolResultsTotal, std::int32_t toolResultsTruncated,
                                std::int64_t bytesSaved) = 0;
  virtual void OnQuestionStarted(std::int32_t index, std::int32_t total, const Text& category,
                                 const Text& questionId) = 0;
  virtual void OnQuestionCompleted(std::int32_t index, std::int32_t total, const EvalQuestionVerdict& verdict,
                                   std::int64_t inputTokens, std::int64_t outputTokens) = 0;
  virtual void OnQuestionFailed(std::int32_t index, std::int32_t total, const Text& category,
                                const Text& questionId, const std::string& reason) = 0;
  virtual void OnFactRetained(const Text& category, const std::string& fact) = 0;
  virtual void OnRetrospectiveStarted() = 0;
  virtual void OnRetrospectiveCompleted(const EvalRetrospective& retrospective) = 0;
  virtual void OnRetrospectiveFailed(const std::string& reason) = 0;
  virtual void OnFinished(const SessionEvalCompletedPayload& aggregate) = 0;
  virtual void OnFailed(const std::string& reason) = 0;
};

}  // namespace morvantel::core
