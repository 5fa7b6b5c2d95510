/*
 * Fetches a session's eval context from the server, builds judge prompts from embedded templates,
 * runs the `claude` judge on each question and turns its answers into verdicts, posting any fact
 * the judge asks to retain. PrepareAsync must run first: it GETs /api/sessions/<id>/eval-context
 * and reads the reply (on the worker pool when one is given) into a read-only EvalContext holding
 * the reply text, a placeholder-free copy of it and both templates. RunQuestionAsync then reads
 * that shared context for each question, either inlining the trace into the prompt or, for
 * questions that need tools, pointing the judge at an MCP server for the session instead. Failures
 * of the fetch, the judge run and the verdict go to the IEvalObserver, and PrepareAsync then
 * returns null, so callers check it before running questions. Cancellation, bad arguments, a
 * context whose `trace` or `compaction` is null, and transfer errors that are not retryable
 * propagate as exceptions.
 */
#include "Morvantel.Cli.Core/Eval/EvalService.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "Morvantel.Cli.Core/Eval/EvalText.h"
#include "Morvantel.Cli.Core/GuidText.h"
#include "Morvantel.Cli.Core/Json/MorvantelJsonContext.h"
#include "Morvantel.Cli.Core/Resources/EmbeddedResources.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Http/HttpTransferError.h"
#include "Morvantel.Platform/Json/JsonReader.h"
#include "Morvantel.Platform/Json/JsonWriter.h"
#include "Morvantel.Platform/Text/PercentEncoding.h"
#include "Morvantel.Platform/Text/Utf8.h"

namespace morvantel::core {

namespace asio = boost::asio;
namespace http = platform::http;
using platform::CancellationToken;

namespace {

// Replaced with the known patterns text, or removed, in a single streaming pass; it is also
// stripped from the trace itself, so trace content never supplies it.
constexpr std::string_view KnownPatternsPlaceholder = "{KNOWN_PATTERNS}";
// Each occurrence in the filled template receives the trace: a full copy, or a shared reference in
// the SharedText prompt.
constexpr std::string_view TracePlaceholder = "{TRACE_JSON}";

// The reply body as text: without a byte-order mark, and valid UTF-8 whatever arrived.
std::string BodyText(std::string body) {
  // StripUtf8Bom gives the text after any BOM, so the size difference is the BOM's length; that
  // prefix is erased from the same string.
  const auto stripped = platform::json::StripUtf8Bom(body);
  if (stripped.size() != body.size()) body.erase(0, body.size() - stripped.size());
  // Only invalid input pays for the repair; valid text is returned as it came.
  if (!platform::text::IsValidUtf8(body)) return platform::text::RepairUtf8(body);
  return body;
}

// Pieces that form one text, with every occurrence of `pattern` in that whole text replaced by
// `replacement`, left to right, matches spanning pieces included. `pattern` must begin with a character it
// holds nowhere else (true of "{NAME}" placeholders), so a failed partial match never hides the start of
// another one, and the scan is one pass.
class StreamingReplacer {
 public:
  // `out` is appended to, never cleared; `pattern` and `replacement` are views, so both texts must
  // outlive the replacer.
  StreamingReplacer(std::string& out, std::string_view pattern, std::string_view replacement)
      : out_(out), pattern_(pattern), replacement_(replacement) {}

  // How a split match is tracked: with "{KNOWN_PATTERNS}" (16 bytes), a piece ending "...{KNOWN"
  // leaves pending_ = "{KNOWN"; the next piece "_PATTERNS}x" completes it (need 10, take 10), so
  // the replacement is written and the scan resumes at "x".
  void Append(std::string_view piece) {
    std::size_t pos = 0;
    // A match left open by earlier pieces is settled first: it grows, completes, or is written out
    // unchanged.
    if (!pending_.empty()) {
      const std::size_t need = pattern_.size() - pending_.size();
      const std::size_t take = std::min(need, piece.size());
      if (piece.substr(0, take) == pattern_.substr(pending_.size(), take)) {
        // The piece ran out before the pattern did, so the match stays open for the next piece.
        if (take < need) {
          pending_.append(piece);
          return;
        }
        out_.append(replacement_);
        pos = take;
      } else {
        // On a mismatch the held bytes are plain text; as they hold no second '{', none of them
        // can begin another match, so the piece is scanned from its start.
        out_.append(pending_);
      }
      pending_.clear();
    }
    // Only this first character can begin a match, so the scan jumps from one occurrence of it to
    // the next.
    const char first = pattern_.front();
    while (pos < piece.size()) {
      const auto at = piece.find(first, pos);
      if (at == std::string_view::npos) {
        out_.append(piece.substr(pos));
        return;
      }
      out_.append(piece.substr(pos, at - pos));
      const auto rest = piece.substr(at);
      // A full-length candidate is decided inside this piece; a mismatch emits just the '{' and
      // resumes one byte later, so a '{' inside the rejected span is still tried.
      if (rest.size() >= pattern_.size()) {
        if (rest.substr(0, pattern_.size()) == pattern_) {
          out_.append(replacement_);
          pos = at + pattern_.size();
        } else {
          out_.push_back(first);
          pos = at + 1;
        }
      } else if (pattern_.substr(0, rest.size()) == rest) {
        // A tail that is a proper prefix of the pattern can only be decided by the next piece, so
        // it is held instead of written.
        pending_.assign(rest);
        return;
      } else {
        out_.push_back(first);
        pos = at + 1;
      }
    }
  }

  // Must follow the last Append: a prefix still held (a text ending in "{KNOWN", say) is written
  // out as it is.
  void Finish() {
    out_.append(pending_);
    pending_.clear();
  }

 private:
  std::string& out_;
  std::string_view pattern_;
  std::string_view replacement_;
  // A pattern prefix seen at the end of the previous piece; always shorter than the pattern.
  std::string pending_;
};

// Steps 1-5 of the question prompt, all on texts of the template's size.
std::string FillQuestionHead(std::string_view promptTemplate, const Text& sessionId,
                             std::string_view evalRunId, const EvalQuestionDto& question) {
  // Placeholders are replaced one after another over the whole text; {TRACE_JSON} and
  // {KNOWN_PATTERNS} are left for the callers.
  std::string text = ReplaceAll(promptTemplate, "{SESSION_ID}", TextOrEmpty(sessionId));
  text = ReplaceAll(text, "{EVAL_RUN_ID}", evalRunId);
  text = ReplaceAll(text, "{CATEGORY}", TextOrEmpty(question.Category()));
  text = ReplaceAll(text, "{QUESTION_ID}", TextOrEmpty(question.Id()));
  return ReplaceAll(text, "{QUESTION_TEXT}", TextOrEmpty(question.Prompt()));
}

std::string StatusText(int status) {
  return std::to_string(status);
}

// Clamps instead of wrapping: 5000000000 becomes 2147483647.
std::int32_t SaturatedInt32(std::int64_t value) noexcept {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Counts above INT32_MAX are reported as INT32_MAX.
std::int32_t CountOf(std::size_t n) noexcept {
  return static_cast<std::int32_t>(std::min<std::size_t>(n, std::numeric_limits<std::int32_t>::max()));
}

// A GET under the shared retry rule whose body may be as long as the trace is.
asio::awaitable<http::HttpResponse> GetLargeWithRetryAsync(const EvalServiceDependencies& services,
                                                           http::HttpClient& client, std::string url,
                                                           CancellationToken cancel) {
  // Checked before any request is built; the URL is captured by value, so every attempt sends the
  // same address.
  services.Http.EnsureAbsolute(url);
  const std::size_t limit = services.Settings.MaxContextBytes;
  // A factory rather than one request, so the retry rule can build a fresh request for each
  // attempt; `client` is captured by reference and must outlive the retries.
  HttpClientExtensions::RequestFactory send = [&client, url, limit, cancel] {
    auto request = http::HttpRequest::Get(url);
    request.Redirects = http::RedirectPolicy::FollowSafely;
    // The body may be as large as MaxContextBytes, the setting that bounds the whole eval context.
    request.MaxResponseBodyBytes = limit;
    return client.SendAsync(std::move(request), cancel);
  };
  // Without a configured window, the retry rule's default window applies.
  const auto window = services.Settings.RetryWindow.value_or(HttpRetryTimings{}.DefaultWindow);
  co_return co_await services.Http.SendWithRetryAsync(std::move(send), window, cancel);
}

// The failures of reaching the server that the retry rule gave up on; the time-out and the rest are not.
bool IsUnreachable(const http::HttpTransferError& error) noexcept {
  // Retryable transfer errors are the ones reported as an unreachable server; PrepareAsync
  // rethrows the rest.
  return error.IsRetryable();
}

// The reply body read into the parts of a context that grow with it; off the loop when a pool is given.
struct ReadReply {
  // Context: a usable context was built; NullBody: the reply deserialized to null; EmptyTrace: the
  // trace array held no entries.
  enum class Kind { Context, NullBody, EmptyTrace };
  Kind What = Kind::Context;
  std::shared_ptr<EvalContext> Context;
};

// The reply read as the contract reads it, but with its trace entries checked one at a time as they are
// read and then dropped, so the reading holds one entry besides the body, not the whole list. A reply that
// names its trace twice is read whole, as the contract decides between the two; so is one that fails, so
// its error is the contract's own.
struct ReadResult {
  // Empty when the reply deserialized to JSON null.
  std::optional<EvalContextResult> Result;
  // Counted while streaming, or taken from the trace list of a whole read.
  std::size_t TraceEntries = 0;
};

ReadResult ReadContextResult(std::string_view body) {
  const auto& contract = MorvantelJsonContext::Default();
  const auto& entries = contract.EvalContextEntry().Options();
  const auto& options = contract.EvalContextResult().Options();
  try {
    // Each trace element is turned into an EvalContextEntry only to check it, then dropped; a
    // malformed entry throws JsonError, which sends the read down the whole-document path.
    platform::json::StreamedArray trace{"trace", [&entries](platform::json::JsonValue&& entry) {
                                          platform::json::FromDocument<std::optional<EvalContextEntry>>(
                                              std::move(entry), entries);
                                        }};
    // The depth limit is the contract's, so the streaming read rejects the same nesting the whole
    // read would.
    auto root = platform::json::ParseJson(body, trace, platform::json::JsonReadOptions{options.MaxDepth});
    // At most one `trace` array was streamed, so the root without its elements can be read as the
    // result, and `Elements` is the entry count.
    if (trace.Arrays <= 1) {
      ReadResult read{
          platform::json::FromDocument<std::optional<EvalContextResult>>(std::move(root), options),
          trace.Elements};
      return read;
    }
  } catch (const platform::JsonError&) {
  }
  // Reached for a doubled `trace` or any JsonError above: the contract reads the body again, and
  // its own exceptions propagate.
  auto whole = contract.EvalContextResult().Deserialize(body);
  // A missing result or a null trace counts as zero entries.
  const std::size_t count = whole && whole->Trace() ? whole->Trace()->size() : 0;
  return {std::move(whole), count};
}

ReadReply ReadContextReply(std::string body) {
  // BOM removal and UTF-8 repair happen before parsing, so the text kept in the context is the
  // text that was parsed.
  body = BodyText(std::move(body));
  auto [result, traceEntries] = ReadContextResult(body);
  // A body that reads as JSON null is reported, not thrown.
  if (!result) return {ReadReply::Kind::NullBody, nullptr};
  // Unlike a null body, a null `trace` or `compaction` is an error thrown to the caller.
  if (!result->Trace()) throw platform::JsonError("The eval context's 'trace' is null.");
  if (!result->Compaction()) throw platform::JsonError("The eval context's 'compaction' is null.");
  // Checked after the null checks: an empty array is a session with nothing to judge.
  if (traceEntries == 0) return {ReadReply::Kind::EmptyTrace, nullptr};

  auto context = std::make_shared<EvalContext>();
  context->SessionId = result->SessionId();
  context->SessionChain = result->SessionChain();
  context->TraceEntries = CountOf(traceEntries);
  context->Compaction = *result->Compaction();
  // The parsed result is released before the body is measured and moved, so the reply is not held
  // twice.
  result.reset();
  // Counted over the whole reply text, in UTF-16 code units rather than bytes.
  context->TraceUnits = CountOf(Utf16Length(body));
  // The whole reply body, not only its trace array, becomes the trace text given to the judge.
  auto trace = std::make_shared<const std::string>(std::move(body));
  // Almost always the same buffer: a trace rarely quotes the placeholder.
  context->PromptTrace =
      trace->find(KnownPatternsPlaceholder) == std::string::npos
          ? trace
          : std::make_shared<const std::string>(ReplaceAll(*trace, KnownPatternsPlaceholder, ""));
  // Moved only after PromptTrace has taken its reference, since `trace` is empty once moved.
  context->TraceJson = std::move(trace);
  return {ReadReply::Kind::Context, std::move(context)};
}

// The `n` bytes of the joined pieces that end at (before) or begin at (after) the boundary at `index`
// (before piece `index`).
std::string BytesBefore(const std::vector<std::string_view>& pieces, std::size_t index, std::size_t n) {
  // Walks back through as many pieces as needed, past empty ones: pieces {"ab", "{K", "NOWN"},
  // index 2, n 3 give "b{K"; fewer bytes come back when less text lies before the boundary.
  std::string out;
  for (std::size_t i = index; i > 0 && out.size() < n; --i) {
    const auto piece = pieces[i - 1];
    const std::size_t take = std::min(n - out.size(), piece.size());
    out.insert(0, piece.substr(piece.size() - take));
  }
  return out;
}
std::string BytesAfter(const std::vector<std::string_view>& pieces, std::size_t index, std::size_t n) {
  // The same walk forward: those pieces, index 2, n 3 give "NOW".
  std::string out;
  for (std::size_t i = index; i < pieces.size() && out.size() < n; ++i)
    out.append(pieces[i].substr(0, n - out.size()));
  return out;
}

// Whether an occurrence of `pattern` in the joined pieces crosses a boundary between two of them.
bool CrossesABoundary(const std::vector<std::string_view>& pieces, std::string_view pattern) {
  // A match crossing a boundary has at most pattern size minus one bytes on either side, so a
  // window that wide each way catches it: 15 bytes each side for "{KNOWN_PATTERNS}".
  const std::size_t reach = pattern.size() - 1;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    // Each boundary between two pieces is checked, including those next to empty pieces; a match
    // counts only when it starts before the boundary and ends after it.
    const std::string before = BytesBefore(pieces, i, reach);
    const std::string window = before + BytesAfter(pieces, i, reach);
    for (auto at = window.find(pattern); at != std::string::npos; at = window.find(pattern, at + 1))
      if (at < before.size() && at + pattern.size() > before.size()) return true;
  }
  return false;
}

}  // namespace

// Sent as --json-schema for every question, which also keeps the runner's transcript fallback off;
// score must be 1 to 5, and all eight fields are required with no others allowed.
std::string_view EvalService::VerdictSchema() noexcept {
  return R"({"type":"object","properties":{"category":{"type":"string"},"question_id":{"type":"string"},)"
         R"("score":{"type":"integer","minimum":1,"maximum":5},"verdict":{"type":"string","enum":["pass",)"
         R"("warn","fail"]},"finding":{"type":"string"},"evidence":{"type":["string","null"]},)"
         R"("recommendation":{"type":["string","null"]},"retain_fact":{"type":["string","null"]}},)"
         R"("required":["category","question_id","score","verdict","finding","evidence","recommendation",)"
         R"("retain_fact"],"additionalProperties":false})";
}

// At most three strengths, three issues and five suggestions; all four fields are required.
std::string_view EvalService::RetrospectiveSchema() noexcept {
  return R"({"type":"object","properties":{"overall":{"type":"string"},"strengths":{"type":"array",)"
         R"("maxItems":3,"items":{"type":"string"}},"issues":{"type":"array","maxItems":3,"items":{"type":)"
         R"("string"}},"suggestions":{"type":"array","maxItems":5,"items":{"type":"string"}}},"required":)"
         R"(["overall","strengths","issues","suggestions"],"additionalProperties":false})";
}

// Each name is "mcp__" plus the server key BuildMcpConfig writes, "morvantel-review", plus the
// tool; the list is built once and returned by reference.
const std::vector<std::string>& EvalService::JudgeTools() {
  static const std::vector<std::string> tools{
      "mcp__morvantel-review__get_session_recap", "mcp__morvantel-review__get_session_errors",
      "mcp__morvantel-review__get_transcript",    "mcp__morvantel-review__get_session_summary",
      "mcp__morvantel-review__search_session",    "mcp__morvantel-review__get_tool_result"};
  return tools;
}

// Cuts the hex text into groups of 8, 4, 4, 4 and 12 characters joined by '-', the usual GUID
// layout.
std::string EvalService::NewEvalRunId() {
  const std::string hex = NewGuidHex();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

std::string EvalService::EncodeSessionId(const Text& sessionId) {
  // Rejects null, empty, "." and ".." before encoding; any other id is percent-encoded for use in
  // the path.
  if (!sessionId) throw platform::ArgumentError("Value cannot be null. (Parameter 'sessionId')", "sessionId");
  // Dots are unreserved, so these would stay dot segments and move the request to another path.
  if (sessionId->empty() || *sessionId == "." || *sessionId == "..")
    throw platform::ArgumentError("The session id '" + *sessionId + "' cannot name a URL path segment.",
                                  "sessionId");
  return platform::text::PercentEncode(*sessionId);
}

std::string EvalService::BuildMcpConfig(std::string_view command, const Text& sessionId,
                                        std::string_view baseUrl) {
  if (!sessionId) throw platform::ArgumentError("Value cannot be null. (Parameter 'sessionId')", "sessionId");
  // The id is written after --session in the child's argument list, where a leading '-' would be
  // taken as an option; an empty id is accepted here.
  if (!sessionId->empty() && sessionId->front() == '-')
    throw platform::ArgumentError("The session id begins with '-' and would be read as an option.",
                                  "sessionId");
  // Builds
  // {"mcpServers":{"morvantel-review":{"command":…,"args":["mcp","judge","--session",<id>],"env":{"MORVANTEL_URL":<baseUrl>}}}};
  // the server key must match the prefix of the JudgeTools names.
  std::string out;
  platform::json::JsonWriter writer(out);
  writer.BeginObject();
  writer.Key("mcpServers");
  writer.BeginObject();
  writer.Key("morvantel-review");
  writer.BeginObject();
  writer.Key("command");
  writer.String(command);
  writer.Key("args");
  writer.BeginArray();
  writer.String("mcp");
  writer.String("judge");
  writer.String("--session");
  writer.String(*sessionId);
  writer.EndArray();
  writer.Key("env");
  writer.BeginObject();
  writer.Key("MORVANTEL_URL");
  writer.String(baseUrl);
  writer.EndObject();
  writer.EndObject();
  writer.EndObject();
  writer.EndObject();
  return out;
}

// Maps the two named models to their "[1m]" forms; any other value is passed through unchanged.
Text EvalService::JudgeModelFor(const Text& model) {
  if (model == "sonnet") return std::string("sonnet[1m]");
  if (model == "claude-sonnet-4-6") return std::string("claude-sonnet-4-6[1m]");
  return model;
}

std::string EvalService::BuildQuestionPrompt(std::string_view promptTemplate, const Text& sessionId,
                                             std::string_view evalRunId, const EvalQuestionDto& question,
                                             std::string_view traceJson, std::string_view knownPatterns) {
  // Only {TRACE_JSON} and {KNOWN_PATTERNS} remain in the head; the rest were filled by
  // FillQuestionHead.
  const std::string head = FillQuestionHead(promptTemplate, sessionId, evalRunId, question);
  // The trace goes in as pieces and the last replacement runs over them as they are appended, so the trace
  // is copied once per occurrence and the prompt is built in one pass.
  std::vector<std::string_view> pieces;
  // Head and trace bytes before the last replacement, reserved up front; exact when no
  // {KNOWN_PATTERNS} occurs.
  std::size_t size = 0;
  std::string_view rest = head;
  // Example: head "A{TRACE_JSON}B" with trace "x" gives pieces "A", "x", "B" and size 3; each
  // further occurrence adds the trace once more.
  for (auto at = rest.find(TracePlaceholder); at != std::string_view::npos;
       at = rest.find(TracePlaceholder)) {
    pieces.push_back(rest.substr(0, at));
    pieces.push_back(traceJson);
    size += at + traceJson.size();
    rest.remove_prefix(at + TracePlaceholder.size());
  }
  pieces.push_back(rest);
  size += rest.size();

  std::string prompt;
  prompt.reserve(size);
  // The known patterns placeholder is replaced inside the trace too, including matches that span
  // its edges; a caller passing empty text removes it everywhere.
  StreamingReplacer replacer(prompt, KnownPatternsPlaceholder, knownPatterns);
  for (const auto piece : pieces) replacer.Append(piece);
  replacer.Finish();
  return prompt;
}

platform::text::SharedText EvalService::BuildSharedQuestionPrompt(
    std::string_view promptTemplate, const Text& sessionId, std::string_view evalRunId,
    const EvalQuestionDto& question, const std::shared_ptr<const std::string>& traceJson,
    const std::shared_ptr<const std::string>& promptTrace) {
  const std::string head = FillQuestionHead(promptTemplate, sessionId, evalRunId, question);
  // The head split at each {TRACE_JSON}; n placeholders give n + 1 parts.
  std::vector<std::string_view> around;
  std::string_view rest = head;
  for (auto at = rest.find(TracePlaceholder); at != std::string_view::npos;
       at = rest.find(TracePlaceholder)) {
    around.push_back(rest.substr(0, at));
    rest.remove_prefix(at + TracePlaceholder.size());
  }
  around.push_back(rest);
  // A null trace counts as empty text.
  const std::string_view trace = traceJson ? std::string_view(*traceJson) : std::string_view();
  // The flat layout the prompt would have, used only to find placeholder matches that straddle an
  // edge of the trace.
  std::vector<std::string_view> joined;
  for (std::size_t i = 0; i < around.size(); ++i) {
    if (i > 0) joined.push_back(trace);
    joined.push_back(around[i]);
  }
  // The last replacement runs over the trace and the text around it as one: only when none of its matches
  // reaches across an edge of the trace can each part be replaced on its own.
  if (around.size() > 1 && (!promptTrace || CrossesABoundary(joined, KnownPatternsPlaceholder)))
    return BuildQuestionPrompt(promptTemplate, sessionId, evalRunId, question, trace, {});
  // Each part has its placeholders removed on its own, and the trace is PromptTrace, already free
  // of them, shared by reference for every occurrence; with no {TRACE_JSON} the head is the only
  // part. The flat path above is needed when, for example, a template ends "{KNOWN" before
  // {TRACE_JSON} and the trace begins "_PATTERNS}".
  platform::text::SharedText prompt;
  for (std::size_t i = 0; i < around.size(); ++i) {
    if (i > 0) prompt.Append(promptTrace);
    prompt.Append(ReplaceAll(around[i], KnownPatternsPlaceholder, ""));
  }
  return prompt;
}

std::string EvalService::BuildToolsQuestionPrompt(std::string_view promptTemplate, const Text& sessionId,
                                                  std::string_view evalRunId, const EvalQuestionDto& question,
                                                  std::string_view knownPatterns) {
  // Tools prompts carry no trace: {TRACE_JSON} is not filled, as the judge reads the session
  // through the MCP tools.
  return ReplaceAll(FillQuestionHead(promptTemplate, sessionId, evalRunId, question),
                    KnownPatternsPlaceholder, knownPatterns);
}

std::optional<EvalQuestionVerdict> EvalService::ParseVerdict(std::string_view answer,
                                                             const EvalQuestionDto& question,
                                                             const LogCallback& log) {
  // Trimmed, then unfenced: the same preparation ExtractRetainFact uses.
  const std::string text = StripCodeFences(TrimUnicodeWhiteSpace(answer));
  std::optional<EvalQuestionVerdict> parsed;
  try {
    parsed = MorvantelJsonContext::Default().EvalQuestionVerdict().Deserialize(text);
  } catch (const platform::JsonError&) {
    return std::nullopt;
  }
  // JSON null gives no verdict, like malformed text.
  if (!parsed) return std::nullopt;
  const std::int32_t score = parsed->Score();
  // Scores are checked here as well as by the schema; 0 or 6 give no verdict.
  if (score < 1 || score > 5) return std::nullopt;

  // Whitespace-only recommendations count as absent, so the score rules below see them as missing.
  Text recommendation;
  if (parsed->Recommendation()) {
    const auto trimmed = TrimUnicodeWhiteSpace(*parsed->Recommendation());
    if (!trimmed.empty()) recommendation = std::string(trimmed);
  }
  // Score 5 never keeps a recommendation; scores 1 to 3 without one are kept with a log line;
  // score 4 keeps whatever came.
  if (score == 5 && recommendation) {
    if (log) log("score 5 verdict included a recommendation — nulling per contract");
    recommendation.reset();
  } else if (score <= 3 && !recommendation) {
    if (log)
      log("score " + std::to_string(score) + " verdict missing recommendation — accepting partial verdict");
  }

  auto values = parsed->ToValues();
  // Category and id come from the question, not from the judge's echo, and the verdict word is
  // derived from the score, so a judge's "pass" with score 2 is stored with the word
  // VerdictForScore gives for 2.
  values.Category = question.Category();
  values.QuestionId = question.Id();
  values.Verdict = VerdictForScore(score);
  values.Recommendation = std::move(recommendation);
  return EvalQuestionVerdict(std::move(values));
}

std::optional<std::string> EvalService::ExtractRetainFact(std::string_view answer) {
  // Read on its own as plain JSON, so it does not depend on the verdict contract.
  const std::string text = StripCodeFences(TrimUnicodeWhiteSpace(answer));
  platform::json::JsonValue root;
  try {
    root = platform::json::ParseJson(text);
  } catch (const platform::JsonError&) {
    return std::nullopt;
  }
  const auto* object = root.IfObject();
  if (!object) return std::nullopt;
  const auto* member = object->Find("retain_fact");
  // Only a string member counts; null, numbers and blank text give nothing.
  if (!member || !member->IsString()) return std::nullopt;
  const auto trimmed = TrimUnicodeWhiteSpace(member->AsString());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

asio::awaitable<bool> EvalService::PostJudgeFactAsync(const EvalServiceDependencies& services,
                                                      http::HttpClient& client, std::string baseUrl,
                                                      std::string encodedSessionId, Text category,
                                                      std::string fact, std::string evalRunId,
                                                      IEvalObserver& observer, CancellationToken cancel) {
  // Category is copied, not moved, because the error prefix below still reads it.
  JudgeFactPayload::Values values;
  values.Category = category;
  values.Fact = std::move(fact);
  values.SourceEvalRunId = std::move(evalRunId);
  const JudgeFactPayload payload(std::move(values));
  std::string body = MorvantelJsonContext::Default().JudgeFactPayload().Serialize(payload);
  // `encodedSessionId` must already be percent-encoded (EncodeSessionId), as it goes straight into
  // the path.
  std::string url = baseUrl + "/api/sessions/" + encodedSessionId + "/judge-facts";
  const std::string prefix =
      "failed to retain fact for category " + std::string(TextOrEmpty(category)) + ": ";
  try {
    auto response = co_await services.Http.PostWithRetryAsync(client, std::move(url),
                                                              http::HttpContent::Json(std::move(body)),
                                                              services.Settings.RetryWindow, cancel);
    // Any 2xx status counts as retained; other statuses are logged as information and give false.
    if (response.IsSuccessStatusCode()) co_return true;
    observer.OnInfo(prefix + "HTTP " + StatusText(response.StatusCode));
  } catch (const platform::OperationCanceledError&) {
    // Cancellation is the only failure that still ends the command.
    throw;
  } catch (const std::exception& error) {
    // The verdict was already reported as completed: a slow or broken POST (the client's own time-out
    // included) must not turn it into a failed command.
    observer.OnInfo(prefix + error.what());
  }
  co_return false;
}

asio::awaitable<std::shared_ptr<const EvalContext>> EvalService::PrepareAsync(
    const EvalServiceDependencies& services, std::string baseUrl, http::HttpClient& client, Text sessionId,
    RecordList<EvalQuestionDto> questions, bool includeChain, std::optional<std::int32_t> thresholdBytes,
    IEvalObserver& observer, CancellationToken cancel, Text model, Text evalRunId) {
  // A run id the caller supplies is kept, so several calls can share one run.
  const std::string runId = evalRunId ? *evalRunId : NewEvalRunId();
  // Throws for a null, empty, "." or ".." id before any request is sent.
  const std::string encoded = EncodeSessionId(sessionId);

  std::string url = baseUrl + "/api/sessions/" + encoded + "/eval-context";
  // Example: includeChain with threshold 4096 gives ".../eval-context?chain=true&threshold=4096";
  // threshold alone gives "?threshold=4096".
  if (includeChain) url += "?chain=true";
  if (thresholdBytes) url += (includeChain ? "&threshold=" : "?threshold=") + std::to_string(*thresholdBytes);

  std::string body;
  try {
    auto response = co_await GetLargeWithRetryAsync(services, client, std::move(url), cancel);
    // 401 gets its own message pointing at login; other non-2xx statuses are reported with their
    // code. Both return null rather than throw.
    if (response.StatusCode == 401) {
      observer.OnFailed("authentication failed — run 'morvantel login' to re-authenticate");
      co_return nullptr;
    }
    if (!response.IsSuccessStatusCode()) {
      observer.OnFailed("failed to fetch eval context: HTTP " + StatusText(response.StatusCode));
      co_return nullptr;
    }
    body = std::move(response.Body);
  } catch (const http::HttpTransferError& error) {
    // Only transfer failures the retry rule treats as retryable become a reported failure; other
    // transfer errors propagate.
    if (!IsUnreachable(error)) throw;
    observer.OnFailed(std::string("server unreachable: ") + error.what());
    co_return nullptr;
  }

  ReadReply read;
  // The BOM strip, UTF-8 repair and parse grow with the reply, so they run on the worker pool when
  // one exists, and on the calling coroutine otherwise.
  if (services.Workers) {
    // The body is moved into the task, so it is not copied to the pool.
    auto work = [body = std::move(body)]() mutable { return ReadContextReply(std::move(body)); };
    read = co_await services.Workers->RunAsync(std::move(work));
  } else {
    read = ReadContextReply(std::move(body));
  }
  // A JsonError from the read, such as a null trace, is not caught here and reaches the caller.
  if (read.What == ReadReply::Kind::NullBody) {
    observer.OnFailed("eval context response was not valid JSON");
    co_return nullptr;
  }
  if (read.What == ReadReply::Kind::EmptyTrace) {
    observer.OnFailed("session has no recorded activity — nothing to evaluate");
    co_return nullptr;
  }

  // Run-specific fields are filled only once a usable context exists, before it is handed out as
  // const.
  auto context = std::move(read.Context);
  context->EvalRunId = runId;
  context->EncodedSessionId = encoded;
  if (questions) context->Questions = std::move(*questions);
  context->Model = std::move(model);

  // Observers hear OnStarted before OnContextFetched, and hear neither when the fetch or read
  // failed.
  observer.OnStarted(runId, context->Model, CountOf(context->Questions.size()));
  observer.OnContextFetched(context->TraceEntries, context->TraceChars(),
                            context->Compaction.ToolResultsTotal(),
                            context->Compaction.ToolResultsTruncated(), context->Compaction.BytesSaved());

  // Both templates are loaded once here, so every question of the run reads the same templates and
  // trace.
  context->PromptTemplate = EmbeddedResources::Load(QuestionTemplateName);
  context->ToolsPromptTemplate = EmbeddedResources::Load(ToolsQuestionTemplateName);
  co_return context;
}

asio::awaitable<EvalQuestionOutcome> EvalService::RunQuestionAsync(
    const EvalServiceDependencies& services, const EvalContext& context, http::HttpClient& client,
    std::string baseUrl, std::optional<EvalQuestionDto> question, Text model, std::int32_t index,
    std::int32_t total, IEvalObserver& observer, CancellationToken cancel) {
  // Checked before any observer call, so a cancelled run reports no start for this question.
  cancel.ThrowIfCancellationRequested();
  if (!question) throw platform::ArgumentError("Value cannot be null. (Parameter 'question')", "question");
  observer.OnQuestionStarted(index, total, question->Category(), question->Id());
  // Shared, so the lines the judge logs stay reachable here after the options, and the Log copy in
  // them, are moved into the runner.
  auto errorLines = std::make_shared<std::vector<std::string>>();

  // Tools questions give the judge MCP access to the session instead of an inlined trace, with
  // their own time-out, turn limit and budget.
  const bool tools = question->NeedsTools();
  ClaudeCliRunOptions options;
  if (tools) {
    options.Prompt = BuildToolsQuestionPrompt(context.ToolsPromptTemplate, context.SessionId,
                                              context.EvalRunId, *question, {});
    options.Timeout = services.Settings.ToolsQuestionTimeout;
    options.MaxTurns = ToolsQuestionTurns;
    options.McpConfigJson = BuildMcpConfig(services.Settings.McpCommand, context.SessionId, baseUrl);
    options.AllowedTools = JudgeTools();
    options.MaxBudgetUsd = ToolsQuestionBudgetUsd;
  } else {
    // Plain questions inline the trace; the shared prompt lets every question reuse the same trace
    // buffer.
    options.Prompt = BuildSharedQuestionPrompt(context.PromptTemplate, context.SessionId, context.EvalRunId,
                                               *question, context.TraceJson, context.PromptTrace);
    options.Timeout = services.Settings.PlainQuestionTimeout;
    options.MaxTurns = PlainQuestionTurns;
  }
  // Each judge log line is kept for the failure reason and also shown, indented, as information.
  options.Log = [errorLines, &observer](const std::string& line) {
    errorLines->push_back(line);
    observer.OnInfo("  " + line);
  };
  // Mapped per run, so the context keeps the model name as the caller gave it.
  options.Model = std::string(TextOrEmpty(JudgeModelFor(model)));
  options.PromptViaStdin = true;
  // A schema is always set, so an unreadable answer is never replaced by transcript text.
  options.JsonSchema = std::string(VerdictSchema());

  auto outcome = co_await services.Judge.RunWithOutcomeAsync(std::move(options), cancel);
  auto& run = outcome.Result;
  // No answer: the reason joins the logged lines, each cut by Truncate at 300, as "null claude
  // result; first | second"; the outcome keeps how the run ended.
  if (!run) {
    std::string reason = "null claude result";
    for (std::size_t i = 0; i < errorLines->size(); ++i) {
      reason += i == 0 ? "; " : " | ";
      reason += Truncate((*errorLines)[i], 300);
    }
    observer.OnQuestionFailed(index, total, question->Category(), question->Id(), reason);
    co_return EvalQuestionOutcome{std::nullopt, outcome.End};
  }

  const std::string label =
      std::string(TextOrEmpty(question->Category())) + "/" + std::string(TextOrEmpty(question->Id()));
  auto verdict = ParseVerdict(run->Result, *question, [&observer, &label](const std::string& line) {
    observer.OnInfo("  " + label + ": " + line);
  });
  // A reply that is not a valid verdict gives an outcome with no verdict and the default end, its
  // raw text cut at 500 in the reason.
  if (!verdict) {
    observer.OnQuestionFailed(
        index, total, question->Category(), question->Id(),
        "verdict JSON could not be parsed; raw response: " + Truncate(run->Result, 500));
    co_return EvalQuestionOutcome{};
  }
  // ToolsUsed is the turn count less one, never below zero: NumTurns 4 gives 3, while 0 or 1 give
  // 0.
  if (tools) {
    auto values = verdict->ToValues();
    // Computed wide: the turn count is the low 32 bits of whatever the judge printed.
    values.ToolsUsed = SaturatedInt32(std::max<std::int64_t>(0, std::int64_t{run->NumTurns} - 1));
    verdict.emplace(std::move(values));
  }
  // Completion is reported before any fact is posted, with the token counts of the judge run.
  observer.OnQuestionCompleted(index, total, *verdict, run->InputTokens, run->OutputTokens);

  // A retain_fact is looked for only in answers that already gave a valid verdict.
  if (auto fact = ExtractRetainFact(run->Result)) {
    // Copied because the fact itself is moved into the POST, while the observer is told the text
    // afterwards, and only when the server accepted it.
    const std::string factText = *fact;
    const bool kept =
        co_await PostJudgeFactAsync(services, client, baseUrl, context.EncodedSessionId, question->Category(),
                                    std::move(*fact), context.EvalRunId, observer, cancel);
    if (kept) observer.OnFactRetained(question->Category(), factText);
  }
  // The verdict is returned whether or not the fact was retained.
  co_return EvalQuestionOutcome{std::move(verdict)};
}

}  // namespace morvantel::core
