/*
 * Runs the Claude command-line program as a one-shot judge with built-in tools switched off and
 * only an optional allow-listed MCP config, and turns what it prints into a ClaudeCliResult.
 * RunWithOutcomeAsync builds the arguments with BuildArguments, runs the process in a fresh
 * temporary folder with capped output, then tries the JSON answer, a plain-text answer (exit code
 * 0 only) and the session transcript found through session_id, in that order, and removes the
 * folder afterwards even when the run throws. BuildResult reads cost, turns and per-model token
 * counts through the JsonElementExtensions lookups, which give nothing for missing or mistyped
 * members. RawMemberText and its skip helpers recover the exact bytes of one root member.
 */
#include "Morvantel.Cli.Core/Eval/ClaudeCliRunner.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <fstream>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "Morvantel.Cli.Core/ClaudePaths.h"
#include "Morvantel.Cli.Core/Eval/EvalText.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Core/RandomBytes.h"
#include "Morvantel.Platform/Json/JsonReader.h"
#include "Morvantel.Platform/Process/ProcessRunner.h"
#include "Morvantel.Platform/Text/Utf8.h"

namespace morvantel::core {
namespace {

namespace fs = std::filesystem;
using platform::json::JsonValue;

// Used as the length of every stderr and stdout excerpt in the log lines below.
constexpr std::size_t DiagnosticUnits = 200;
// Standard error is only ever shown as its first DiagnosticUnits UTF-16 units, and no unit takes more than
// three bytes (a four-byte character is two units); the rest covers a character cut at the end.
constexpr std::size_t MaxCapturedErrorBytes = DiagnosticUnits * 3 + 4;

// An empty log function means no logging; every log call goes through here.
void Log(const ClaudeCliLog& log, const std::string& line) {
  if (log) log(line);
}

// Clamps instead of wrapping: the sign of b tells which end was passed, so INT64_MAX + 1 gives
// INT64_MAX and INT64_MIN + -1 gives INT64_MIN.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// "0.##" in the invariant culture: half away from zero to two decimals, no trailing zeros.
std::string FormatBudget(double usd) {
  // Infinity and NaN are printed as fmt prints them, with no rounding.
  if (!std::isfinite(usd)) return fmt::format("{}", usd);
  // Examples: 1.5 rounds to 150 cents and prints "1.5"; 0.07 gives "0.07"; 2.0 gives "2"; -0.001
  // rounds to zero cents and prints "0" without a sign.
  const double cents = std::round(usd * 100.0);
  // From ±9e15 cents on, no cent part is printed; the amount goes out as rounded whole dollars.
  if (std::fabs(cents) >= 9.0e15) return fmt::format("{:.0f}", usd);
  const auto whole = static_cast<std::int64_t>(cents);
  const std::int64_t magnitude = whole < 0 ? -whole : whole;
  // The sign is written apart from the digits because the dollars can be zero: -0.5 gives -50
  // cents, magnitude 50, so "-", "0" and ".5" make "-0.5".
  std::string text = fmt::format("{}{}", whole < 0 ? "-" : "", magnitude / 100);
  if (const std::int64_t fraction = magnitude % 100; fraction != 0) {
    // Fraction 50 prints ".5", 5 prints ".05", 25 prints ".25".
    text += fraction % 10 == 0 ? fmt::format(".{}", fraction / 10) : fmt::format(".{:02}", fraction);
  }
  return text;
}

// Skips one JSON value of already validated text starting at `i`; returns the index after it.
std::size_t SkipValue(std::string_view text, std::size_t i) {
  // Strings: a backslash skips the character after it, so an escaped quote does not end the
  // string; the closing quote is taken as present because the text was parsed before.
  if (text[i] == '"') {
    for (++i; text[i] != '"'; ++i) {
      if (text[i] == '\\') ++i;
    }
    return i + 1;
  }
  if (text[i] == '{' || text[i] == '[') {
    int depth = 0;
    for (;; ++i) {
      const char c = text[i];
      if (c == '"') {
        // Strings inside the container are skipped whole so brackets in them are not counted;
        // minus one because the loop increments next.
        i = SkipValue(text, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
  }
  // Numbers, true, false and null run until a delimiter or white space.
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != ' ' &&
         text[i] != '\t' && text[i] != '\n' && text[i] != '\r') {
    ++i;
  }
  return i;
}

std::size_t SkipSpace(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  return i;
}

// The exact text of the first member `name` of the root object of `text`, which ParseJson has accepted.
// Neither the reader nor the document model keeps spans, and the answer must be the bytes as printed.
std::optional<std::string_view> RawMemberText(std::string_view text, std::string_view name) {
  // Walks only the root object's members, key then colon then value, in text order, and returns
  // the value of the first key equal to `name`; text whose root is not an object gives nothing.
  std::size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  i = SkipSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    const std::size_t keyEnd = SkipValue(text, i);
    // A key without a backslash is compared by its text between the quotes with no parse; only
    // keys holding escapes go through ParseJson.
    const std::string_view keyToken = text.substr(i, keyEnd - i);
    // Keys may be written with escapes; decode them as the reader did.
    const bool matches = keyToken.find('\\') == std::string_view::npos
                             ? keyToken.substr(1, keyToken.size() - 2) == name
                             : platform::json::ParseJson(keyToken).AsString() == name;
    i = SkipSpace(text, keyEnd);
    i = SkipSpace(text, i + 1);  // the colon
    const std::size_t valueEnd = SkipValue(text, i);
    if (matches) return text.substr(i, valueEnd - i);
    i = SkipSpace(text, valueEnd);
    if (i < text.size() && text[i] == ',') i = SkipSpace(text, i + 1);
  }
  return std::nullopt;
}

// "16 MiB" for whole mebibytes, else the bytes.
std::string SizeText(std::size_t bytes) {
  // 16777216 gives "16 MiB", 1000 gives "1000 bytes", and 0 gives "0 MiB".
  constexpr std::size_t MiB = 1024 * 1024;
  return bytes % MiB == 0 ? fmt::format("{} MiB", bytes / MiB) : fmt::format("{} bytes", bytes);
}

// The answer of an output that is not JSON: the trimmed text, unless it is blank or begins like JSON.
std::optional<std::string_view> PlainTextAnswer(std::string_view standardOutput) {
  const std::string_view trimmed = TrimUnicodeWhiteSpace(standardOutput);
  // Output opening with "{" or "[" is never a text answer, whether it failed to parse or parsed
  // without an answer.
  if (trimmed.empty() || trimmed.front() == '[' || trimmed.front() == '{') return std::nullopt;
  return trimmed;
}

// `part` (a view into `text`) as a text of its own, cut out in place.
std::string CutOut(std::string text, std::string_view part) {
  const std::size_t begin = static_cast<std::size_t>(part.data() - text.data());
  text.erase(begin + part.size());
  text.erase(0, begin);
  return text;
}

// Only a JSON true counts; a missing member, the string "true" or false do not. The caller must
// pass an object.
bool IsErrorAnswer(const JsonValue& root) {
  const JsonValue* isError = root.AsObject().Find("is_error");
  return isError != nullptr && isError->IsBool() && isError->AsBool();
}

}  // namespace

// Only integer literals in int64 range: 3.0, 1e3 and 9223372036854775808 all give nothing, as do a
// missing member, a non-number and an element that is not an object.
std::optional<std::int64_t> JsonElementExtensions::Num(const JsonValue& element,
                                                       std::string_view propertyName) {
  if (!element.IsObject()) return std::nullopt;
  const JsonValue* value = element.AsObject().Find(propertyName);
  if (value == nullptr || !value->IsNumber()) return std::nullopt;
  const std::string& text = value->NumberText();
  if (text.find_first_of(".eE") != std::string::npos) return std::nullopt;
  std::int64_t result = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return result;
}

// Null unless `element` is an object whose member is itself an object; Arr below does the same for
// arrays.
const platform::json::JsonObject* JsonElementExtensions::Obj(const JsonValue& element,
                                                             std::string_view propertyName) {
  if (!element.IsObject()) return nullptr;
  const JsonValue* value = element.AsObject().Find(propertyName);
  return value != nullptr && value->IsObject() ? &value->AsObject() : nullptr;
}

const platform::json::JsonArray* JsonElementExtensions::Arr(const JsonValue& element,
                                                            std::string_view propertyName) {
  if (!element.IsObject()) return nullptr;
  const JsonValue* value = element.AsObject().Find(propertyName);
  return value != nullptr && value->IsArray() ? &value->AsArray() : nullptr;
}

// The process runner is kept by reference and must outlive this runner.
ClaudeCliRunner::ClaudeCliRunner(platform::process::IProcessRunner& processes,
                                 ClaudeCliRunnerSettings settings)
    : processes_(processes), settings_(std::move(settings)) {}

// Example without MCP or schema, prompt as argument: "-p", the prompt, "--output-format json
// --max-turns N --model M", the lockdown flags, then "--disable-slash-commands".
std::vector<std::string> ClaudeCliRunner::BuildArguments(const ClaudeCliRunOptions& options) {
  std::vector<std::string> args{"-p"};
  // With PromptViaStdin the prompt is not an argument; RunWithOutcomeAsync feeds it to standard
  // input instead.
  if (!options.PromptViaStdin) args.push_back(options.Prompt.ToString());
  args.insert(args.end(), {"--output-format", "json", "--max-turns", std::to_string(options.MaxTurns),
                           "--model", options.Model});
  if (options.MaxBudgetUsd)
    args.insert(args.end(), {"--max-budget-usd", FormatBudget(*options.MaxBudgetUsd)});
  // Locked down in both branches: the judge reads untrusted session content, so neither the user's own MCP
  // servers nor any built-in tool (shell, files, web) may be reachable from it.
  args.insert(args.end(), {"--strict-mcp-config", "--tools", "", "--disallowedTools", "LSP"});
  // MCP servers are only added together with an allow list; RunWithOutcomeAsync refuses an MCP
  // config without one.
  if (options.McpConfigJson) {
    args.insert(args.end(), {"--mcp-config", *options.McpConfigJson});
    if (options.AllowedTools && !options.AllowedTools->empty()) {
      // Tools are joined with commas: {"a", "b"} becomes "a,b".
      args.insert(args.end(), {"--allowedTools", fmt::format("{}", fmt::join(*options.AllowedTools, ","))});
    }
  }
  args.push_back("--disable-slash-commands");
  // An empty schema string counts as no schema, here and where the transcript fallback is decided.
  if (options.JsonSchema && !options.JsonSchema->empty())
    args.insert(args.end(), {"--json-schema", *options.JsonSchema});
  return args;
}

ClaudeCliResult ClaudeCliRunner::BuildResult(const JsonValue& root, std::string answer) {
  // Starts from the answer alone; each later field is read only when present with the right type.
  ClaudeCliResult result{.Result = std::move(answer)};
  if (root.IsObject()) {
    // The cost is parsed from the number's own text; a text from_chars rejects leaves CostUsd
    // unset.
    if (const JsonValue* cost = root.AsObject().Find("total_cost_usd"); cost != nullptr && cost->IsNumber()) {
      const std::string& text = cost->NumberText();
      double value = 0;
      if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc{})
        result.CostUsd = value;
    }
  }
  // The low 32 bits, as a cast of the 64-bit count would give.
  result.NumTurns = static_cast<std::int32_t>(static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(JsonElementExtensions::Num(root, "num_turns").value_or(0))));
  // Model is the first key of modelUsage in object order; token counts are summed over all models,
  // each missing count adding 0 and each sum clamped by SaturatingAdd.
  if (const auto* usage = JsonElementExtensions::Obj(root, "modelUsage")) {
    for (const auto& entry : *usage) {
      if (!result.Model) result.Model = entry.Name;
      result.InputTokens = SaturatingAdd(result.InputTokens,
                                         JsonElementExtensions::Num(entry.Value, "inputTokens").value_or(0));
      result.OutputTokens = SaturatingAdd(
          result.OutputTokens, JsonElementExtensions::Num(entry.Value, "outputTokens").value_or(0));
      result.CacheReadTokens =
          SaturatingAdd(result.CacheReadTokens,
                        JsonElementExtensions::Num(entry.Value, "cacheReadInputTokens").value_or(0));
      result.CacheWriteTokens =
          SaturatingAdd(result.CacheWriteTokens,
                        JsonElementExtensions::Num(entry.Value, "cacheCreationInputTokens").value_or(0));
    }
  }
  return result;
}

// Order of checks: text that does not parse or is not an object gives nothing; a structured_output
// object or array is the answer; else is_error true gives nothing; else a non-blank trimmed
// `result` string is the answer.
std::optional<ClaudeCliResult> ClaudeCliRunner::ParseJsonResponseOnly(std::string_view standardOutput) {
  JsonValue root;
  try {
    root = platform::json::ParseJson(standardOutput);
  } catch (const platform::JsonError&) {
    return std::nullopt;
  }
  if (!root.IsObject()) return std::nullopt;
  // The answer is the raw bytes of the member, so its layout and number spelling stay as the
  // program wrote them.
  if (const JsonValue* structured = root.AsObject().Find("structured_output");
      structured != nullptr && (structured->IsObject() || structured->IsArray())) {
    // Validated by the program against the schema, so an answer even when the run reports an error after it.
    return BuildResult(root, std::string(RawMemberText(standardOutput, "structured_output").value_or("")));
  }
  // With is_error the result text is the program's error message (an API failure, a refused key), never an
  // answer of the judge.
  if (IsErrorAnswer(root)) return std::nullopt;
  if (const JsonValue* text = root.AsObject().Find("result"); text != nullptr && text->IsString()) {
    const std::string_view trimmed = TrimUnicodeWhiteSpace(text->AsString());
    if (!trimmed.empty()) return BuildResult(root, std::string(trimmed));
  }
  return std::nullopt;
}

std::optional<ClaudeCliResult> ClaudeCliRunner::ParseResponse(std::string_view standardOutput) {
  // JSON first; only when that yields nothing is the whole trimmed output taken as plain text.
  if (auto result = ParseJsonResponseOnly(standardOutput)) return result;
  if (const auto text = PlainTextAnswer(standardOutput)) return ClaudeCliResult{.Result = std::string(*text)};
  return std::nullopt;
}

// Accepts "abc-123"; rejects "", "-abc", "a/b", "a..b" and any id holding NUL.
bool ClaudeCliRunner::IsSafeSessionId(std::string_view sessionId) noexcept {
  return !sessionId.empty() && sessionId.front() != '-' && sessionId.find('/') == std::string_view::npos &&
         sessionId.find("..") == std::string_view::npos && sessionId.find('\0') == std::string_view::npos;
}

std::optional<fs::path> ClaudeCliRunner::FindTranscriptFile(std::string_view sessionId) const {
  if (!IsSafeSessionId(sessionId)) return std::nullopt;
  // An empty setting means the default projects folder.
  const fs::path projects = settings_.ProjectsDirectory.empty()
                                ? fs::path(ClaudePaths::Default().ProjectsDir())
                                : settings_.ProjectsDirectory;
  std::error_code error;
  // A missing projects folder, or one that cannot be checked, gives nothing rather than an error.
  if (!fs::is_directory(projects, error)) return std::nullopt;
  const std::string wanted = std::string(sessionId) + ".jsonl";
  // Without follow_directory_symlink: the projects folder holds links to other project folders, and a link
  // out of it must not widen the search.
  fs::recursive_directory_iterator it(projects, fs::directory_options::none, error);
  if (error) return std::nullopt;
  // Any error while walking ends the search with nothing instead of skipping the entry; the first
  // match in the walk's unspecified order wins.
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) return std::nullopt;
    if (it->path().filename() == wanted && it->is_regular_file(error)) return it->path();
  }
  return std::nullopt;
}

std::optional<std::string> ClaudeCliRunner::ExtractLastAssistantText(const fs::path& transcript) {
  std::ifstream in(transcript, std::ios::binary);
  if (!in) throw platform::IoError(fmt::format("cannot open {}", transcript.string()));
  std::optional<std::string> last;
  std::string line;
  bool first = true;
  // Reads line by line: the byte-order mark is stripped from the first line only, a final carriage
  // return is dropped and blank lines are skipped.
  while (std::getline(in, line)) {
    std::string_view view = line;
    if (first) view = platform::json::StripUtf8Bom(view);
    first = false;
    if (view.ends_with('\r')) view.remove_suffix(1);
    if (IsBlank(view)) continue;
    try {
      const JsonValue root = platform::json::ParseJson(view);
      if (!root.IsObject()) continue;
      const JsonValue* type = root.AsObject().Find("type");
      if (type == nullptr || !type->IsString() || type->AsString() != "assistant") continue;
      const JsonValue* message = root.AsObject().Find("message");
      if (message == nullptr || !message->IsObject()) continue;
      const auto* content = JsonElementExtensions::Arr(*message, "content");
      if (content == nullptr) continue;
      // Every text block of every assistant line overwrites `last`, so the answer is the last
      // non-blank text block of the file.
      for (const JsonValue& block : *content) {
        if (!block.IsObject()) continue;
        const JsonValue* blockType = block.AsObject().Find("type");
        const JsonValue* text = block.AsObject().Find("text");
        if (blockType == nullptr || !blockType->IsString() || blockType->AsString() != "text") continue;
        if (text == nullptr || !text->IsString()) continue;
        if (const std::string_view trimmed = TrimUnicodeWhiteSpace(text->AsString()); !trimmed.empty()) {
          last = std::string(trimmed);
        }
      }
    } catch (const std::exception&) {
      // A line that cannot be read is skipped; the transcript is still being written by its program.
    }
  }
  // bad() flags a read failure, not the end of the file, so a fully read transcript still returns.
  if (in.bad()) throw platform::IoError(fmt::format("cannot read {}", transcript.string()));
  return last;
}

std::optional<ClaudeCliResult> ClaudeCliRunner::TryReadTranscriptFallback(std::string_view standardOutput,
                                                                          const ClaudeCliLog& log) const {
  try {
    const JsonValue root = platform::json::ParseJson(standardOutput);
    const JsonValue* sid = root.IsObject() ? root.AsObject().Find("session_id") : nullptr;
    // No usable session id gives nothing without a log line; the failure cases below each log one.
    if (sid == nullptr || !sid->IsString() || sid->AsString().empty()) return std::nullopt;
    const auto path = FindTranscriptFile(sid->AsString());
    if (!path) {
      Log(log, fmt::format("Transcript fallback: could not find {}.jsonl", sid->AsString()));
      return std::nullopt;
    }
    auto text = ExtractLastAssistantText(*path);
    if (!text || IsBlank(*text)) {
      Log(log, "Transcript fallback: no assistant text found in transcript");
      return std::nullopt;
    }
    return BuildResult(root, std::move(*text));
  } catch (const std::exception& e) {
    Log(log, fmt::format("Transcript fallback failed: {}", e.what()));
    return std::nullopt;
  }
}

// The same run as RunWithOutcomeAsync, with the reason for the end dropped.
boost::asio::awaitable<std::optional<ClaudeCliResult>> ClaudeCliRunner::RunAsync(
    ClaudeCliRunOptions options, platform::CancellationToken cancel) const {
  auto outcome = co_await RunWithOutcomeAsync(std::move(options), std::move(cancel));
  co_return std::move(outcome.Result);
}

boost::asio::awaitable<ClaudeCliOutcome> ClaudeCliRunner::RunWithOutcomeAsync(
    ClaudeCliRunOptions options, platform::CancellationToken cancel) const {
  // Checked before the working folder is made, so a refused call leaves nothing behind.
  if (options.McpConfigJson && (!options.AllowedTools || options.AllowedTools->empty())) {
    throw platform::ArgumentError("allowedTools must be a non-empty list when mcpConfigJson is supplied",
                                  "allowedTools");
  }
  std::error_code error;
  // When temp_directory_path fails it returns an empty path, which the next line replaces with
  // "/tmp".
  fs::path temp =
      settings_.TemporaryDirectory.empty() ? fs::temp_directory_path(error) : settings_.TemporaryDirectory;
  if (temp.empty()) temp = "/tmp";
  fs::path workingDirectory = temp / ("morvantel-claude-" + platform::RandomHex(16, "judge working folder"));
  // create_directory returns false both on error and when the folder exists; the run then works in
  // the temporary folder itself, and `created` stays false so that shared folder is never removed.
  bool created = fs::create_directory(workingDirectory, error);
  if (!created) {
    Log(options.Log, fmt::format("Failed to create isolated working directory: {}",
                                 error ? error.message() : "the folder already exists"));
    workingDirectory = temp;
  }

  // Exceptions are held rather than left to unwind so the working folder is removed on every
  // outcome before rethrowing.
  std::exception_ptr failure;
  std::optional<ClaudeCliResult> result;
  ClaudeCliEnd end = ClaudeCliEnd::Finished;
  try {
    platform::process::ProcessRunRequest request;
    request.Command = settings_.Program;
    request.Arguments = BuildArguments(options);
    request.WorkingDirectory = workingDirectory;
    request.RemovedEnvironment = {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT"};
    request.SetEnvironment = {{"MORVANTEL_SKIP", "1"}};
    if (options.PromptViaStdin) request.StandardInput = std::move(options.Prompt);
    request.Timeout = options.Timeout;
    request.MaxCapturedBytes = settings_.MaxOutputBytes;
    request.MaxCapturedErrorBytes = MaxCapturedErrorBytes;
    request.EndAtOutputLimit = true;
    // Child output is bytes; the answer and the log lines become text that the JSON writer accepts.
    request.RepairUtf8 = true;
    platform::process::ProcessRunResult run = co_await processes_.RunAsync(std::move(request), cancel);

    // A timed-out or over-limit run yields no result at all, not even a parse of the partial
    // output; `end` records which.
    if (run.TimedOut) {
      end = ClaudeCliEnd::TimedOut;
      // The count divided by 1000 and rounded: 90500 prints "(91s)".
      Log(options.Log, fmt::format("Claude process timed out ({}s), killing",
                                   std::llround(static_cast<double>(options.Timeout.count()) / 1000.0)));
    } else if (run.OutputLimitReached) {
      end = ClaudeCliEnd::OutputTooLarge;
      Log(options.Log, fmt::format("Claude stdout passed {}, killing", SizeText(settings_.MaxOutputBytes)));
    } else {
      std::string standardOutput = std::move(run.StandardOutput);
      const std::string standardError = std::move(run.StandardError);
      // Exit code 0 may end in a plain-text answer; a failed exit only counts when its output
      // holds a JSON answer.
      if (run.ExitCode == 0) {
        // As ParseResponse, with the text answer cut out of the output rather than copied.
        result = ParseJsonResponseOnly(standardOutput);
        if (!result) {
          if (const auto text = PlainTextAnswer(standardOutput))
            result = ClaudeCliResult{.Result = CutOut(std::move(standardOutput), *text)};
        }
      } else {
        // Both excerpts are cut to DiagnosticUnits UTF-16 units.
        Log(options.Log, fmt::format("Claude exited with code {}, stderr: {}", run.ExitCode,
                                     Utf16Prefix(standardError, DiagnosticUnits)));
        if (!IsBlank(standardOutput)) {
          Log(options.Log, fmt::format("Claude stdout (exit {}): {}", run.ExitCode,
                                       Utf16Prefix(standardOutput, DiagnosticUnits)));
        }
        result = ParseJsonResponseOnly(standardOutput);
        if (result) Log(options.Log, "Recovered result from stdout despite non-zero exit code");
      }
      if (!result) {
        // A schema-bound run that gave no structured answer ends with nothing rather than free
        // transcript text.
        if (options.JsonSchema && !options.JsonSchema->empty()) {
          Log(options.Log, "Skipping transcript fallback: --json-schema was required and not satisfied");
        } else {
          // This can only succeed when the output is JSON with a non-empty session_id, since the
          // transcript is looked up by it.
          result = TryReadTranscriptFallback(standardOutput, options.Log);
          if (result) Log(options.Log, "Recovered result from session transcript (fallback)");
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (created) {
    // remove_all removes links without following them: the judge may have left links that point out of its
    // folder.
    fs::remove_all(workingDirectory, error);
  }
  if (failure) std::rethrow_exception(failure);
  co_return ClaudeCliOutcome{std::move(result), end};
}

}  // namespace morvantel::core
