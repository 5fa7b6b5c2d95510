// The finalize step of EvalService: aggregation, the retrospective and the posted result.
#include <algorithm>
#include <cstdlib>
#include <utility>

#include "Morvantel.Cli.Core/Eval/EvalService.h"
#include "Morvantel.Cli.Core/Eval/EvalText.h"
#include "Morvantel.Cli.Core/Json/MorvantelJsonContext.h"
#include "Morvantel.Cli.Core/Resources/EmbeddedResources.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Http/HttpTransferError.h"

namespace morvantel::core {

namespace asio = boost::asio;
namespace http = platform::http;
using platform::CancellationToken;

namespace {

// Loaded from the embedded resources on first use only; the function-local static makes that one
// load happen once even when several retrospectives start together, and every later call returns
// the same string.
const std::string& RetrospectiveTemplate() {
  static const std::string text = EmbeddedResources::Load(EvalService::RetrospectiveTemplateName);
  return text;
}

}  // namespace

// Scores of 4 and above pass, 2 and 3 warn, and anything below 2 fails, so the 0 that RoundedMean
// gives for no scores is a fail.
std::string EvalService::VerdictForScore(std::int32_t score) {
  if (score >= 4) return "pass";
  if (score < 2) return "fail";
  return "warn";
}

std::int32_t EvalService::RoundedMean(const std::vector<std::int32_t>& scores) {
  if (scores.empty()) return 0;
  // The sum is 64-bit, so adding many 32-bit scores cannot overflow before the division.
  std::int64_t sum = 0;
  for (const auto s : scores) sum += s;
  const auto n = static_cast<std::int64_t>(scores.size());
  // Floor division, then the remainder decides; an exact half goes to the even neighbour.
  std::int64_t q = sum / n;
  std::int64_t r = sum % n;
  // C++ division truncates toward zero, so for a negative sum both parts are moved to floor
  // division: sum -7 over 2 gives q -3, r -1, which becomes q -4, r 1.
  if (r < 0) {
    r += n;
    --q;
  }
  // Above half rounds up; an exact half goes up only from an odd q. For example, {3,4} has sum 7,
  // q 3, r 1; 2r equals n and q is odd, so the result is 4. {2,3} has q 2, so it stays at 2.
  if (2 * r > n || (2 * r == n && (q % 2 != 0))) ++q;
  return static_cast<std::int32_t>(q);
}

// The category's position among the distinct categories in the order they first appear in the
// questions, skipping null questions. Categories A, B, A, C give A 0, B 1 and C 2; a category that
// no question names gets 99 and sorts last.
std::int32_t EvalService::CategoryOrderFromTaxonomy(
    const Text& category, const std::vector<std::optional<EvalQuestionDto>>& questions) {
  std::vector<Text> seen;
  for (const auto& question : questions) {
    if (!question) continue;
    const Text& name = question->Category();
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    if (name == category) return static_cast<std::int32_t>(seen.size() - 1);
  }
  return 99;
}

// Verdicts are grouped by category in the order the categories first appear. Each category's score
// is the rounded mean of its questions, and the overall score is the rounded mean of the category
// scores, so every category weighs the same. A {5,5,5} and B {1} give 5 and 1, so the overall is 3
// (warn) rather than 4.
SessionEvalCompletedPayload EvalService::Aggregate(
    const std::vector<std::optional<EvalQuestionVerdict>>& verdicts, const std::string& evalRunId,
    const Text& judgeModel, const std::vector<std::optional<EvalQuestionDto>>& questions) {
  struct Group {
    Text Name;
    std::vector<std::optional<EvalQuestionVerdict>> Members;
    std::vector<std::int32_t> Scores;
  };
  std::vector<Group> groups;
  std::size_t counted = 0;
  for (const auto& verdict : verdicts) {
    if (!verdict) continue;
    ++counted;
    // A linear search per verdict, which keeps the groups in first-appearance order without a map.
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return g.Name == verdict->Category(); });
    if (it == groups.end()) it = groups.insert(groups.end(), Group{verdict->Category(), {}, {}});
    it->Members.push_back(verdict);
    it->Scores.push_back(verdict->Score());
  }

  struct Ranked {
    std::int32_t Rank;
    EvalCategoryResult Result;
  };
  std::vector<Ranked> ranked;
  std::vector<std::int32_t> categoryScores;
  for (auto& group : groups) {
    const std::int32_t score = RoundedMean(group.Scores);
    categoryScores.push_back(score);
    EvalCategoryResult::Values values;
    values.Name = group.Name;
    values.Score = score;
    values.Verdict = VerdictForScore(score);
    values.Questions = std::move(group.Members);
    ranked.push_back(
        {CategoryOrderFromTaxonomy(group.Name, questions), EvalCategoryResult(std::move(values))});
  }
  // A stable sort, so categories with the same rank, such as several unknown ones at 99, keep
  // their first-appearance order.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return a.Rank < b.Rank; });

  const std::int32_t overall = RoundedMean(categoryScores);
  std::vector<std::optional<EvalCategoryResult>> categories;
  for (auto& r : ranked) categories.emplace_back(std::move(r.Result));

  SessionEvalCompletedPayload::Values values;
  values.EvalRunId = evalRunId;
  values.JudgeModel = judgeModel;
  values.Categories = std::move(categories);
  values.OverallScore = overall;
  // The denominator counts every entry of the context's question list, absent ones included. For
  // example: "Evaluated 3/4 questions across 2 categories. Overall: 3/5 (warn)."
  values.Summary = "Evaluated " + std::to_string(counted) + "/" + std::to_string(questions.size()) +
                   " questions across " + std::to_string(groups.size()) +
                   " categories. Overall: " + std::to_string(overall) + "/5 (" + VerdictForScore(overall) +
                   ").";
  // FinalizeAsync fills the retrospective in later. FactsUsed is set to a present but empty list
  // rather than left absent.
  values.Retrospective = std::nullopt;
  values.FactsUsed.emplace();
  return SessionEvalCompletedPayload(std::move(values));
}

std::string EvalService::SessionMeta(const Text& sessionId, std::string_view evalRunId, const Text& model,
                                     std::int32_t overallScore) {
  // An absent session id or model becomes an empty value after its label.
  return "session-id: " + std::string(TextOrEmpty(sessionId)) + "\nrun-id: " + std::string(evalRunId) +
         "\nmodel: " + std::string(TextOrEmpty(model)) + "\noverall-score: " + std::to_string(overallScore) +
         "/5";
}

std::string EvalService::BuildRetrospectivePrompt(std::string_view sessionMeta, std::string_view verdictsJson,
                                                  std::string_view knownPatterns) {
  // Each replacement works on the result of the one before, so placeholder text that an earlier
  // value carries is replaced as well.
  std::string text = ReplaceAll(RetrospectiveTemplate(), "{SESSION_META}", sessionMeta);
  text = ReplaceAll(text, "{VERDICTS_JSON}", verdictsJson);
  return ReplaceAll(text, "{KNOWN_PATTERNS}", knownPatterns);
}

std::optional<EvalRetrospective> EvalService::ParseRetrospective(std::string_view answer) {
  // Whitespace is trimmed and code fences stripped before parsing. A blank answer, or a JSON
  // error, gives no retrospective; any other exception still propagates.
  const std::string text = StripCodeFences(TrimUnicodeWhiteSpace(answer));
  if (IsBlank(text)) return std::nullopt;
  try {
    return MorvantelJsonContext::Default().EvalRetrospective().Deserialize(text);
  } catch (const platform::JsonError&) {
    return std::nullopt;
  }
}

asio::awaitable<std::optional<EvalRetrospective>> EvalService::RunRetrospectiveAsync(
    const EvalServiceDependencies& services, const std::string& evalRunId, const Text& sessionId,
    const Text& judgeModel, std::string baseUrl, const SessionEvalCompletedPayload& aggregate,
    const std::vector<std::optional<EvalQuestionVerdict>>& verdicts, IEvalObserver& observer,
    CancellationToken cancel) {
  // The cancellation check comes first, so a run that is already cancelled reports no start.
  cancel.ThrowIfCancellationRequested();
  observer.OnRetrospectiveStarted();
  const std::string meta = SessionMeta(sessionId, evalRunId, judgeModel, aggregate.OverallScore());
  // The verdicts are wrapped as a RecordList so the list serializer can write them as one JSON
  // array for the prompt.
  const RecordList<EvalQuestionVerdict> asReceived(verdicts);
  const std::string verdictsJson =
      MorvantelJsonContext::Default().IReadOnlyListEvalQuestionVerdict().Serialize(asReceived);

  ClaudeCliRunOptions options;
  // No known patterns are passed, so {KNOWN_PATTERNS} is removed from the prompt.
  options.Prompt = BuildRetrospectivePrompt(meta, verdictsJson, {});
  options.McpConfigJson = BuildMcpConfig(services.Settings.McpCommand, sessionId, baseUrl);
  options.Timeout = services.Settings.RetrospectiveTimeout;
  options.Log = [&observer](const std::string& line) { observer.OnInfo("  " + line); };
  options.Model = std::string(TextOrEmpty(JudgeModelFor(judgeModel)));
  options.MaxTurns = RetrospectiveTurns;
  options.PromptViaStdin = true;
  options.JsonSchema = std::string(RetrospectiveSchema());
  options.AllowedTools = JudgeTools();

  // Cancellation is rethrown to the caller. Any other failure of the judge is kept and reported as
  // OnRetrospectiveFailed with no result, so a broken retrospective never stops finalize.
  std::optional<ClaudeCliResult> run;
  std::exception_ptr failure;
  try {
    run = co_await services.Judge.RunAsync(std::move(options), cancel);
  } catch (const platform::OperationCanceledError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    observer.OnRetrospectiveFailed(platform::ErrorMessage(failure));
    co_return std::nullopt;
  }
  if (!run) {
    observer.OnRetrospectiveFailed("claude returned null (timeout, non-zero exit, or unparseable response)");
    co_return std::nullopt;
  }
  // When the answer fails to parse, at most its first 500 characters go into the failure message.
  auto retrospective = ParseRetrospective(run->Result);
  if (!retrospective) {
    observer.OnRetrospectiveFailed(
        "retrospective response did not parse as expected JSON shape; raw response: " +
        Truncate(run->Result, 500));
    co_return std::nullopt;
  }
  observer.OnRetrospectiveCompleted(*retrospective);
  co_return retrospective;
}

// The retrospective is optional: when it fails, the aggregate is still posted without one.
// OnFinished is raised only after the server accepts the POST.
asio::awaitable<std::optional<SessionEvalCompletedPayload>> EvalService::FinalizeAsync(
    const EvalServiceDependencies& services, const EvalContext& context, http::HttpClient& client,
    std::string baseUrl, RecordList<EvalQuestionVerdict> verdicts, Text model, IEvalObserver& observer,
    CancellationToken cancel) {
  // Null items are no verdicts: a list of only nulls, like an absent one, is a run without any.
  std::vector<std::optional<EvalQuestionVerdict>> list;
  if (verdicts) {
    // The non-null items are moved out of the caller's list, not copied.
    for (auto& verdict : *verdicts)
      if (verdict) list.push_back(std::move(verdict));
  }
  // With no verdicts, nothing runs: there is no retrospective and no POST.
  if (list.empty()) {
    observer.OnFailed("all judge invocations failed");
    co_return std::nullopt;
  }
  // The requested model is recorded as JudgeModel; only the judge's run maps it through
  // JudgeModelFor.
  const auto aggregate = Aggregate(list, context.EvalRunId, model, context.Questions);
  auto retrospective = co_await RunRetrospectiveAsync(services, context.EvalRunId, context.SessionId, model,
                                                      baseUrl, aggregate, list, observer, cancel);
  // The aggregate is copied into values and rebuilt with the retrospective set, rather than
  // changed in place.
  auto values = aggregate.ToValues();
  values.Retrospective = std::move(retrospective);
  SessionEvalCompletedPayload payload(std::move(values));

  std::string body = MorvantelJsonContext::Default().SessionEvalCompletedPayload().Serialize(payload);
  // The context's session id is already percent-encoded, so it is used here as a single path
  // segment.
  std::string url = baseUrl + "/api/sessions/" + context.EncodedSessionId + "/evals";
  try {
    auto response = co_await services.Http.PostWithRetryAsync(client, std::move(url),
                                                              http::HttpContent::Json(std::move(body)),
                                                              services.Settings.RetryWindow, cancel);
    if (!response.IsSuccessStatusCode()) {
      observer.OnFailed("failed to persist eval result: HTTP " + std::to_string(response.StatusCode));
      co_return std::nullopt;
    }
  } catch (const http::HttpTransferError& error) {
    // Transfer errors that are not retryable go to the caller. Retryable ones, which are still
    // failing after the retry window, become an OnFailed and no result.
    if (!error.IsRetryable()) throw;
    observer.OnFailed(std::string("server unreachable for POST: ") + error.what());
    co_return std::nullopt;
  }
  observer.OnFinished(payload);
  co_return payload;
}

}  // namespace morvantel::core
