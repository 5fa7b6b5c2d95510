#pragma once
// The evaluation engine: judges one recorded session with the `claude` judge, in three steps that the
// daemon's evaluation bridge starts one by one.
//   prepare   fetch the session's evaluation context from the server and keep it as an immutable EvalContext;
//   question  build the prompt, run the judge, check and normalise its verdict, post a fact it offers;
//   finalize  aggregate the verdicts, ask the judge for a retrospective, post the result.
// The engine keeps no state between calls: the caller keeps the context and hands it back. Progress and the
// failures it understands go to the caller's IEvalObserver, and those operations then give an absent result;
// anything else (a malformed reply, cancellation, a judge that cannot start, an argument it refuses) is
// thrown to the caller.
//
// Session ids reach URLs as one percent-encoded path segment; an empty, "." or ".." id is refused, so no
// request can climb out of the session's own path. A session id that begins with "-" is refused where it
// would become an argument of the judge's MCP server command.
//
// Threads: every operation may run concurrently with the others, also on one context (it is read-only).
// The work that grows with the context's size (the UTF-8 check and repair, the JSON read, the measures,
// the prompt's trace) runs on the worker pool when one is given; the loop only hands it over and takes it
// back, so a context of hundreds of megabytes keeps no hook or hub ping waiting.
//
// Memory: the context keeps the reply body once; every plain question's prompt is written to its judge
// from that one buffer (SharedText), never copied per question, however often the prompt embeds it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "Morvantel.Cli.Core/Auth/HttpClientExtensions.h"
#include "Morvantel.Cli.Core/Eval/ClaudeCliRunner.h"
#include "Morvantel.Cli.Core/Eval/IEvalObserver.h"
#include "Morvantel.Cli.Core/Records/EvalContextRecords.h"
#include "Morvantel.Cli.Core/Records/EvalVerdictRecords.h"
#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Morvantel.Platform/Http/HttpClient.h"
#include "Morvantel.Platform/Text/SharedText.h"

namespace morvantel::core {

// Judge limits and seams; the defaults are the engine's real values.
struct EvalServiceSettings {
  std::chrono::milliseconds PlainQuestionTimeout{std::chrono::seconds(300)};
  std::chrono::milliseconds ToolsQuestionTimeout{std::chrono::seconds(600)};
  std::chrono::milliseconds RetrospectiveTimeout{std::chrono::seconds(900)};
  // The retry window of the GET and the POSTs; none: HttpClientExtensions' default (30 s).
  std::optional<std::chrono::milliseconds> RetryWindow{};
  // The program named in the judge's MCP server entry: the command-line tool, which serves `mcp judge`.
  std::string McpCommand = "morvantel";
  // The largest eval-context body read; the trace has no limit of its own, so this is generous.
  std::size_t MaxContextBytes = 512u * 1024 * 1024;
};

// What the engine calls besides the caller's client. Both references outlive every operation.
struct EvalServiceDependencies {
  HttpClientExtensions& Http;
  const ClaudeCliRunner& Judge;
  EvalServiceSettings Settings{};
  // Runs the prepare's reading of the body; none: it runs on the caller's thread.
  platform::WorkerPool* Workers = nullptr;
};

// The prepared evaluation of one run: the reply body exactly as received, and what the steps read from the
// reply (not the parsed trace entries, which would hold the trace a second time). Immutable once built; held
// through shared_ptr<const EvalContext> by the cache and by every command that uses it.
struct EvalContext {
  std::string EvalRunId;
  std::string EncodedSessionId;
  // The reply's `session_id`: the canonical session id, used in prompts and the MCP server entry.
  Text SessionId;
  // Shared, never copied: every plain question embeds it.
  std::shared_ptr<const std::string> TraceJson;
  // The trace as plain prompts embed it: TraceJson with every {KNOWN_PATTERNS} removed, which is TraceJson
  // itself (the same buffer) when it holds none.
  std::shared_ptr<const std::string> PromptTrace;
  // Length of TraceJson in UTF-16 code units, measured once.
  std::int32_t TraceUnits = 0;
  // Of the reply: the session chain, the number of trace entries and the compaction summary.
  TextList SessionChain;
  std::int32_t TraceEntries = 0;
  EvalContextCompactionSummary Compaction{{}};
  std::string PromptTemplate;
  std::string ToolsPromptTemplate;
  // The command's questions; an absent list is kept as an empty one.
  std::vector<std::optional<EvalQuestionDto>> Questions;
  Text Model;

  // Length of TraceJson in UTF-16 code units.
  std::int32_t TraceChars() const { return TraceUnits; }
};

// What one question gave: its verdict, or none and how the judge ended.
struct EvalQuestionOutcome {
  std::optional<EvalQuestionVerdict> Verdict{};
  // TimedOut or OutputTooLarge: the judge was ended without an answer.
  ClaudeCliEnd JudgeEnd = ClaudeCliEnd::Finished;
};

class EvalService {
 public:
  EvalService() = delete;

  static constexpr std::string_view QuestionTemplateName = "prompt-eval-question.txt";
  static constexpr std::string_view ToolsQuestionTemplateName = "prompt-eval-question-tools.txt";
  static constexpr std::string_view RetrospectiveTemplateName = "prompt-eval-retrospective.txt";
  static constexpr std::int32_t PlainQuestionTurns = 3;
  static constexpr std::int32_t ToolsQuestionTurns = 15;
  static constexpr double ToolsQuestionBudgetUsd = 1.0;
  static constexpr std::int32_t RetrospectiveTurns = 15;

  // The compact JSON schemas the judge's answers must satisfy.
  static std::string_view VerdictSchema() noexcept;
  static std::string_view RetrospectiveSchema() noexcept;
  // The six MCP tools the judge may use, in order.
  static const std::vector<std::string>& JudgeTools();

  // ---- prepare and questions -----------------------------------------------------------------------------

  // The context of the run, or nothing after OnFailed (401, another non-success status, the literal null
  // body, an empty trace, the server unreachable). `evalRunId` absent: a fresh id (NewEvalRunId).
  static boost::asio::awaitable<std::shared_ptr<const EvalContext>> PrepareAsync(
      const EvalServiceDependencies& services, std::string baseUrl, platform::http::HttpClient& client,
      Text sessionId, RecordList<EvalQuestionDto> questions, bool includeChain,
      std::optional<std::int32_t> thresholdBytes, IEvalObserver& observer, platform::CancellationToken cancel,
      Text model, Text evalRunId);

  // The verdict, or nothing after OnQuestionFailed. Throws platform::ArgumentError for an absent question.
  static boost::asio::awaitable<EvalQuestionOutcome> RunQuestionAsync(
      const EvalServiceDependencies& services, const EvalContext& context, platform::http::HttpClient& client,
      std::string baseUrl, std::optional<EvalQuestionDto> question, Text model, std::int32_t index,
      std::int32_t total, IEvalObserver& observer, platform::CancellationToken cancel);

  // "sonnet" → "sonnet[1m]", "claude-sonnet-4-6" → "claude-sonnet-4-6[1m]" (exact); everything else as is.
  static Text JudgeModelFor(const Text& model);

  // The template with its placeholders replaced one after another, in this order: {SESSION_ID},
  // {EVAL_RUN_ID}, {CATEGORY}, {QUESTION_ID}, {QUESTION_TEXT} (the question's prompt), {TRACE_JSON} (plain
  // questions only), {KNOWN_PATTERNS}; each acts on the result of the one before. Linear in the size of the
  // result: the trace is copied once per occurrence and never searched again except by the last step.
  static std::string BuildQuestionPrompt(std::string_view promptTemplate, const Text& sessionId,
                                         std::string_view evalRunId, const EvalQuestionDto& question,
                                         std::string_view traceJson, std::string_view knownPatterns);
  // BuildQuestionPrompt with no known patterns, as pieces: the small parts of the filled template around
  // `promptTrace` (the context's PromptTrace of `traceJson`), which goes in shared, once per occurrence.
  // Where a {KNOWN_PATTERNS} would reach across the trace's edge, the prompt is built whole instead.
  static platform::text::SharedText BuildSharedQuestionPrompt(
      std::string_view promptTemplate, const Text& sessionId, std::string_view evalRunId,
      const EvalQuestionDto& question, const std::shared_ptr<const std::string>& traceJson,
      const std::shared_ptr<const std::string>& promptTrace);
  static std::string BuildToolsQuestionPrompt(std::string_view promptTemplate, const Text& sessionId,
                                              std::string_view evalRunId, const EvalQuestionDto& question,
                                              std::string_view knownPatterns);

  using LogCallback = std::function<void(const std::string&)>;
  static std::optional<EvalQuestionVerdict> ParseVerdict(std::string_view answer,
                                                         const EvalQuestionDto& question,
                                                         const LogCallback& log = {});
  static std::optional<std::string> ExtractRetainFact(std::string_view answer);

  // True when the server accepted the fact. Every failure but the caller's cancellation (a refusal, the
  // server unreachable, the client's own time-out) is one OnInfo line and false: the verdict stands.
  static boost::asio::awaitable<bool> PostJudgeFactAsync(const EvalServiceDependencies& services,
                                                         platform::http::HttpClient& client,
                                                         std::string baseUrl, std::string encodedSessionId,
                                                         Text category, std::string fact,
                                                         std::string evalRunId, IEvalObserver& observer,
                                                         platform::CancellationToken cancel);

  // ---- finalize ------------------------------------------------------------------------------------------

  // The posted aggregate, or nothing after OnFailed (no verdicts, a refused or failed POST). Null items are
  // skipped before anything else, so an absent list and a list of only nulls count as no verdicts; the
  // retrospective sees the verdicts without them.
  static boost::asio::awaitable<std::optional<SessionEvalCompletedPayload>> FinalizeAsync(
      const EvalServiceDependencies& services, const EvalContext& context, platform::http::HttpClient& client,
      std::string baseUrl, RecordList<EvalQuestionVerdict> verdicts, Text model, IEvalObserver& observer,
      platform::CancellationToken cancel);

  // Null verdict items are skipped.
  static SessionEvalCompletedPayload Aggregate(
      const std::vector<std::optional<EvalQuestionVerdict>>& verdicts, const std::string& evalRunId,
      const Text& judgeModel, const std::vector<std::optional<EvalQuestionDto>>& questions);
  static std::int32_t CategoryOrderFromTaxonomy(const Text& category,
                                                const std::vector<std::optional<EvalQuestionDto>>& questions);
  static std::string VerdictForScore(std::int32_t score);
  // The mean of `scores` rounded to the nearest integer, ties to even; 0 for none.
  static std::int32_t RoundedMean(const std::vector<std::int32_t>& scores);

  static boost::asio::awaitable<std::optional<EvalRetrospective>> RunRetrospectiveAsync(
      const EvalServiceDependencies& services, const std::string& evalRunId, const Text& sessionId,
      const Text& judgeModel, std::string baseUrl, const SessionEvalCompletedPayload& aggregate,
      const std::vector<std::optional<EvalQuestionVerdict>>& verdicts, IEvalObserver& observer,
      platform::CancellationToken cancel);
  static std::string SessionMeta(const Text& sessionId, std::string_view evalRunId, const Text& model,
                                 std::int32_t overallScore);
  static std::string BuildRetrospectivePrompt(std::string_view sessionMeta, std::string_view verdictsJson,
                                              std::string_view knownPatterns);
  static std::optional<EvalRetrospective> ParseRetrospective(std::string_view answer);

  // ---- shared pieces -------------------------------------------------------------------------------------

  // The session id as one URL path segment: every byte outside the unreserved set percent-encoded. Throws
  // platform::ArgumentError for an absent, empty, "." or ".." id.
  static std::string EncodeSessionId(const Text& sessionId);
  // The judge's MCP server entry, compact. Throws platform::ArgumentError for a session id that is absent
  // or begins with "-" (the tool would read it as an option).
  static std::string BuildMcpConfig(std::string_view command, const Text& sessionId,
                                    std::string_view baseUrl);
  // 128 random bits as 32 lower-case hex digits in groups 8-4-4-4-12.
  static std::string NewEvalRunId();
};

}  // namespace morvantel::core
