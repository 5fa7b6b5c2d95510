#pragma once
// The judge: runs the `claude` program once, non-interactively, over a prompt, in an empty scratch folder
// of its own and for a bounded time, and turns what it prints into one ClaudeCliResult. When the answer
// cannot be read from the output and no JSON schema was required, the last assistant text of the session
// transcript that `claude` wrote under the projects folder is taken instead.
//
// The judge reads untrusted session content, so every command line is locked down: only the MCP servers
// given here (none, or the one of `McpConfigJson`), no built-in tools, and with MCP only the tools named
// in `AllowedTools`. The prompt goes to standard input while standard output and error are drained, so a
// judge that writes before it reads never blocks; captured text is repaired to valid UTF-8 as it arrives.
// An answer is a few kilobytes: a judge whose standard output passes MaxOutputBytes is ended there (its
// whole tree) and gives no answer.
//
// Stateless apart from its dependencies: runs are independent and may overlap (each has its own folder
// and child). Lives on the loop; the log callback is called on the loop.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Json/JsonValue.h"
#include "Morvantel.Platform/Text/SharedText.h"

namespace morvantel::platform::process {
class IProcessRunner;
}

namespace morvantel::core {

// What one judge run gave. Token counts are summed over every model of the answer's `modelUsage`.
struct ClaudeCliResult {
  std::string Result{};
  // The first model named in `modelUsage` (document order).
  std::optional<std::string> Model{};
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t CacheReadTokens = 0;
  std::int64_t CacheWriteTokens = 0;
  std::optional<double> CostUsd{};
  // The low 32 bits of the answer's `num_turns`; 0 when absent.
  std::int32_t NumTurns = 0;
  bool operator==(const ClaudeCliResult&) const = default;
};

// One line of text per call; the runner never logs anywhere else.
using ClaudeCliLog = std::function<void(const std::string& line)>;

// The parameters of one run. Build it as a named local before `co_await RunAsync(...)` (an aggregate
// temporary inside a co_await full-expression is miscompiled by g++ 12).
struct ClaudeCliRunOptions {
  // Its pieces are written as they are: a large piece shared by many runs is never copied.
  platform::text::SharedText Prompt{};
  std::chrono::milliseconds Timeout{0};
  ClaudeCliLog Log{};
  // Passed to --model.
  std::string Model{};
  // Passed to --max-turns.
  std::int32_t MaxTurns = 0;
  // True: the prompt goes to standard input; false: it is an argument (bounded by the kernel's 128 KiB
  // per argument).
  bool PromptViaStdin = true;
  // --json-schema; empty counts as absent. With a schema the transcript fallback never runs.
  std::optional<std::string> JsonSchema{};
  // The MCP server configuration as JSON text; present (even empty) needs a non-empty `AllowedTools`.
  std::optional<std::string> McpConfigJson{};
  std::optional<std::vector<std::string>> AllowedTools{};
  // --max-budget-usd, written with at most two decimals ("1", "0.5").
  std::optional<double> MaxBudgetUsd{};
};

// How a run ended: with or without an answer, or ended by the runner.
enum class ClaudeCliEnd {
  // The program ended by itself; `Result` says whether it answered.
  Finished,
  // Killed at its time-out.
  TimedOut,
  // Killed when its standard output passed MaxOutputBytes.
  OutputTooLarge,
};

struct ClaudeCliOutcome {
  std::optional<ClaudeCliResult> Result{};
  ClaudeCliEnd End = ClaudeCliEnd::Finished;
};

// Seams; the defaults are the daemon's.
struct ClaudeCliRunnerSettings {
  // The most of standard output kept; past it the judge is ended.
  std::size_t MaxOutputBytes = 16 * 1024 * 1024;
  // A path, or a name looked up on PATH.
  std::string Program = "claude";
  // Where the scratch folders go; empty: the system temporary folder ($TMPDIR, else /tmp) at each run.
  std::filesystem::path TemporaryDirectory{};
  // Searched for transcripts; empty: ClaudePaths::Default().ProjectsDir().
  std::filesystem::path ProjectsDirectory{};
};

class ClaudeCliRunner {
 public:
  // `processes` outlives the runner and every run.
  explicit ClaudeCliRunner(platform::process::IProcessRunner& processes,
                           ClaudeCliRunnerSettings settings = {});

  // One judge run; nothing when no usable answer came (the reasons went to `options.Log`). Throws
  // platform::ArgumentError (parameter "allowedTools") when `McpConfigJson` is present and `AllowedTools` absent or
  // empty, before anything is created; SpawnError when the program cannot start; OperationCanceledError
  // when `cancel` fired (the child's tree is killed first). A time-out kills the tree and gives nothing.
  // The scratch folder is removed on every way out, without following links in it.
  boost::asio::awaitable<std::optional<ClaudeCliResult>> RunAsync(
      ClaudeCliRunOptions options, platform::CancellationToken cancel = {}) const;
  // The same, and how the run ended.
  boost::asio::awaitable<ClaudeCliOutcome> RunWithOutcomeAsync(ClaudeCliRunOptions options,
                                                               platform::CancellationToken cancel = {}) const;

  // The arguments after the program name, in order.
  static std::vector<std::string> BuildArguments(const ClaudeCliRunOptions& options);

  // The answer of a run that exited 0: the JSON answer, else the trimmed text when it is not blank and
  // does not begin with "[" or "{".
  static std::optional<ClaudeCliResult> ParseResponse(std::string_view standardOutput);
  // The JSON answer only: `structured_output` (object or array) as the exact text it has in the output,
  // else the trimmed `result` string when not blank. Nothing for anything else.
  static std::optional<ClaudeCliResult> ParseJsonResponseOnly(std::string_view standardOutput);
  // The figures of an answer's root object, with `answer` as the result text.
  static ClaudeCliResult BuildResult(const platform::json::JsonValue& root, std::string answer);

  // The answer text from the transcript of the session named in the output; nothing (with a log line) when
  // there is none.
  std::optional<ClaudeCliResult> TryReadTranscriptFallback(std::string_view standardOutput,
                                                           const ClaudeCliLog& log) const;
  // The first file named exactly "<sessionId>.jsonl" under the projects folder, searched without following
  // folder links. Nothing for an id that is empty, holds "/", ".." or NUL, or begins with "-".
  std::optional<std::filesystem::path> FindTranscriptFile(std::string_view sessionId) const;
  // The last non-blank text block of an assistant line of the transcript; malformed lines are skipped.
  // Throws IoError when the file cannot be read.
  static std::optional<std::string> ExtractLastAssistantText(const std::filesystem::path& transcript);

  // True when `sessionId` may name a transcript file (see FindTranscriptFile).
  static bool IsSafeSessionId(std::string_view sessionId) noexcept;

 private:
  platform::process::IProcessRunner& processes_;
  ClaudeCliRunnerSettings settings_;
};

// Lookups on a JSON element, each nothing unless the element is an object whose property has that kind.
struct JsonElementExtensions {
  // An integer written without fraction or exponent, within the signed 64-bit range.
  static std::optional<std::int64_t> Num(const platform::json::JsonValue& element,
                                         std::string_view propertyName);
  static const platform::json::JsonObject* Obj(const platform::json::JsonValue& element,
                                               std::string_view propertyName);
  static const platform::json::JsonArray* Arr(const platform::json::JsonValue& element,
                                              std::string_view propertyName);
};

}  // namespace morvantel::core
