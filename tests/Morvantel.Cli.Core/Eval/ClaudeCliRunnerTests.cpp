/*
 * Tests the parts of ClaudeCliRunner that start no process. These are the command line built from
 * run options, and how output text becomes a result through ParseResponse and
 * ParseJsonResponseOnly. They also cover how token, cost and turn figures are summed and bounded,
 * the JsonElementExtensions accessors by kind, and reading and searching session transcripts. The
 * transcript tests give the runner a process runner whose methods throw, so any attempt to start a
 * child fails the test.
 */
#include "Morvantel.Cli.Core/Eval/ClaudeCliRunner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Morvantel.Platform/Json/JsonReader.h"
#include "Morvantel.Platform/Process/ProcessRunner.h"
#include "Support/TempDir.h"

namespace morvantel::core {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(ClaudeCliRunnerCommandLine, EveryBranchIsLockedDownAndPinned) {
  // Every row begins with this head, except that a budget is inserted right after it and the
  // prompt-as-argument row moves "P" next to "-p". The locked group follows in every row.
  const Args head{"-p", "--output-format", "json", "--max-turns", "8", "--model", "m"};
  const Args locked{"--strict-mcp-config", "--tools", "", "--disallowedTools", "LSP"};
  // Concatenates argument groups in the order given.
  const auto join = [](std::initializer_list<Args> parts) {
    Args all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    const char* what;
    ClaudeCliRunOptions options;
    Args expected;
  };
  // Builds default options (prompt "P", model "m", 8 turns), then lets each row change only what
  // it tests.
  const auto base = [](auto change) {
    ClaudeCliRunOptions o{.Prompt = "P", .Model = "m", .MaxTurns = 8};
    change(o);
    return o;
  };
  // Worked budgets: 1.0 gives "1", and 0.125 gives "0.13" because halves round away from zero.
  // 2.999 rounds to "3", and 12.30 gives "12.3". At most two decimals remain, without trailing
  // zeros.
  const Case cases[] = {
      {"plain question with a schema", base([](auto& o) { o.JsonSchema = "S"; }),
       join({head, locked, {"--disable-slash-commands", "--json-schema", "S"}})},
      {"empty schema is no schema", base([](auto& o) { o.JsonSchema = ""; }),
       join({head, locked, {"--disable-slash-commands"}})},
      {"MCP branch: only the given server and the named tools", base([](auto& o) {
         o.McpConfigJson = R"({"mcpServers":{}})";
         // The tool names are joined with commas into one --allowedTools value.
         o.AllowedTools = std::vector<std::string>{"mcp__a__x", "mcp__a__y"};
         o.JsonSchema = "S";
       }),
       join({head,
             locked,
             {"--mcp-config", R"({"mcpServers":{}})", "--allowedTools", "mcp__a__x,mcp__a__y",
              "--disable-slash-commands", "--json-schema", "S"}})},
      {"empty MCP configuration still takes the MCP branch", base([](auto& o) {
         // An empty configuration is still present, and presence alone selects the MCP branch.
         o.McpConfigJson = "";
         o.AllowedTools = std::vector<std::string>{"a", "b"};
       }),
       join({head, locked, {"--mcp-config", "", "--allowedTools", "a,b", "--disable-slash-commands"}})},
      {"budget 1.0", base([](auto& o) { o.MaxBudgetUsd = 1.0; }),
       join({head, {"--max-budget-usd", "1"}, locked, {"--disable-slash-commands"}})},
      {"budget 0.5", base([](auto& o) { o.MaxBudgetUsd = 0.5; }),
       join({head, {"--max-budget-usd", "0.5"}, locked, {"--disable-slash-commands"}})},
      {"budget 0.125 rounds half away from zero", base([](auto& o) { o.MaxBudgetUsd = 0.125; }),
       join({head, {"--max-budget-usd", "0.13"}, locked, {"--disable-slash-commands"}})},
      {"budget 2.999", base([](auto& o) { o.MaxBudgetUsd = 2.999; }),
       join({head, {"--max-budget-usd", "3"}, locked, {"--disable-slash-commands"}})},
      {"budget 12.30", base([](auto& o) { o.MaxBudgetUsd = 12.30; }),
       join({head, {"--max-budget-usd", "12.3"}, locked, {"--disable-slash-commands"}})},
      {"prompt as an argument", base([](auto& o) { o.PromptViaStdin = false; }),
       join({{"-p", "P"}, Args(head.begin() + 1, head.end()), locked, {"--disable-slash-commands"}})},
  };
  for (const auto& c : cases) EXPECT_EQ(ClaudeCliRunner::BuildArguments(c.options), c.expected) << c.what;
}

struct Shape {
  const char* what;
  std::string stdoutText;
  std::optional<std::string> result;  // through ParseResponse (exit 0)
  // jsonOnly is true only where the JSON-only parser also finds an answer; plain-text roots do not
  // qualify.
  bool jsonOnly;                      // ParseJsonResponseOnly gives it too (what a non-zero exit keeps)
};

TEST(ClaudeCliRunnerAnswers, EachShapeOfTheProgramsOutput) {
  // The odd spacing checks that structured_output is returned as the raw bytes of the value, not
  // re-serialized.
  const std::string structured = R"({  "category":"x", "question_id":"y","score":4,"retain_fact":"a fact" })";
  // Only a top-level structured_output counts. A nested key of the same name, and braces or a
  // quote inside a string, do not mislead the search. An error answer's own result is rejected,
  // but its structured_output is still taken. Non-object roots come back as trimmed text, with
  // their quotes kept.
  const Shape shapes[] = {
      {"structured_output object kept byte-exact",
       R"({"type":"result","is_error":false,"result":"ignored","structured_output": )" + structured + "}",
       structured, true},
      {"structured_output array", R"({"structured_output":[1, 2 ]})", "[1, 2 ]", true},
      {"structured_output key written with an escape", R"({"structured\u005foutput":{"a" : 1}})",
       R"({"a" : 1})", true},
      {"structured_output after a nested member of the same name",
       R"({"x":{"structured_output":{"no":1}},"s":"}\"{","structured_output":{"yes":2}})", R"({"yes":2})",
       true},
      {"result trimmed", R"({"result":"  \u00a0R r \n"})", "R r", true},
      {"structured_output string ignored for result", R"({"structured_output":"a string","result":"R"})", "R",
       true},
      {"blank result", R"({"result":"   ","session_id":"s"})", std::nullopt, false},
      {"error answer: its result is the program's message", R"({"is_error":true,"result":"API Error: 500"})",
       std::nullopt, false},
      {"error answer with a structured answer", R"({"is_error":true,"structured_output":{"a":1}})",
       R"({"a":1})", true},
      {"plain text", "  plain answer \n", "plain answer", false},
      {"broken JSON", R"({"type":"result",)", std::nullopt, false},
      {"array root", "[1,2]", std::nullopt, false},
      {"string root keeps its quotes", R"("quoted")", R"("quoted")", false},
      {"number root", "42", "42", false},
      {"empty", "", std::nullopt, false},
      {"blank", "\n  \n", std::nullopt, false},
  };
  for (const auto& s : shapes) {
    const auto parsed = ClaudeCliRunner::ParseResponse(s.stdoutText);
    // Failure is compared as nullopt, so a row can expect an answer or no answer in the same way.
    EXPECT_EQ(parsed ? std::optional(parsed->Result) : std::nullopt, s.result) << s.what;
    EXPECT_EQ(ClaudeCliRunner::ParseJsonResponseOnly(s.stdoutText).has_value(), s.jsonOnly) << s.what;
  }
}

TEST(ClaudeCliRunnerAnswers, FiguresComeFromTheAnswerInDocumentOrderAndNeverOverflow) {
  // Model is the first key of modelUsage in document order, not the alphabetically first one.
  // Tokens are summed across models: input 100+1=101, output 20+2=22, cache read 3+5=8, cache
  // write 4+6=10.
  const auto normal = ClaudeCliRunner::ParseResponse(
      R"({"num_turns":3,"total_cost_usd":0.0123,"result":"r","modelUsage":{)"
      R"("zeta-model":{"inputTokens":100,"outputTokens":20,"cacheReadInputTokens":3,"cacheCreationInputTokens":4},)"
      R"("alpha-model":{"inputTokens":1,"outputTokens":2,"cacheReadInputTokens":5,"cacheCreationInputTokens":6}}})");
  ASSERT_TRUE(normal.has_value());
  EXPECT_EQ(*normal, (ClaudeCliResult{.Result = "r",
                                      .Model = "zeta-model",
                                      .InputTokens = 101,
                                      .OutputTokens = 22,
                                      .CacheReadTokens = 8,
                                      .CacheWriteTokens = 10,
                                      .CostUsd = 0.0123,
                                      .NumTurns = 3}));

  // Only integers that fit in 64 bits count, so the string cost, the fraction, 2^63 and 1e2 all
  // leave their fields at zero. num_turns 4294967303 is 2^32+7, and only its low 32 bits remain,
  // giving 7.
  const auto odd = ClaudeCliRunner::ParseResponse(
      R"({"num_turns":4294967303,"total_cost_usd":"0.5","result":"x","modelUsage":{"m":{"inputTokens":1.5,)"
      R"("outputTokens":"7","cacheReadInputTokens":9223372036854775808,"cacheCreationInputTokens":1e2}}})");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(*odd, (ClaudeCliResult{.Result = "x", .Model = "m", .NumTurns = 7}));

  // The sums saturate instead of wrapping: two INT64_MAX inputs stay at INT64_MAX, and two
  // INT64_MIN outputs stay at INT64_MIN. num_turns 2^31 keeps its low 32 bits, which read as
  // INT32_MIN.
  const auto huge = ClaudeCliRunner::ParseResponse(
      R"({"result":"x","num_turns":2147483648,"modelUsage":{"a":{"inputTokens":9223372036854775807},)"
      R"("b":{"inputTokens":9223372036854775807,"outputTokens":-9223372036854775808},)"
      R"("c":{"outputTokens":-9223372036854775808}}})");
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->InputTokens, INT64_MAX);
  EXPECT_EQ(huge->OutputTokens, INT64_MIN);
  EXPECT_EQ(huge->NumTurns, INT32_MIN);

  // An empty modelUsage object leaves Model unset.
  const auto none = ClaudeCliRunner::ParseResponse(R"({"result":"x","modelUsage":{}})");
  EXPECT_EQ(none->Model, std::nullopt);
}

TEST(ClaudeCliRunnerAnswers, NumObjArrAcceptOnlyTheirOwnKind) {
  // Num accepts only integers that fit in int64; 5.0, 5e0, "5" and 2^63 are all rejected.
  const auto doc = platform::json::ParseJson(
      R"({"i":-5,"f":5.0,"e":5e0,"s":"5","big":9223372036854775808,"o":{},"a":[]})");
  EXPECT_EQ(JsonElementExtensions::Num(doc, "i"), -5);
  for (const char* name : {"f", "e", "s", "big", "o", "missing"}) {
    EXPECT_EQ(JsonElementExtensions::Num(doc, name), std::nullopt) << name;
  }
  EXPECT_NE(JsonElementExtensions::Obj(doc, "o"), nullptr);
  EXPECT_EQ(JsonElementExtensions::Obj(doc, "a"), nullptr);
  EXPECT_NE(JsonElementExtensions::Arr(doc, "a"), nullptr);
  EXPECT_EQ(JsonElementExtensions::Arr(doc, "o"), nullptr);
  // A key lookup on an array root finds nothing rather than failing.
  EXPECT_EQ(JsonElementExtensions::Num(platform::json::ParseJson("[1]"), "i"), std::nullopt);
}

// The runner's searches never start a process.
class NoProcesses final : public platform::process::IProcessRunner {
 public:
  // Any call that tries to start a child throws, which fails the test that made it.
  boost::asio::awaitable<platform::process::ProcessRunResult> RunAsync(platform::process::ProcessRunRequest,
                                                                       platform::CancellationToken) override {
    throw std::logic_error("no process in these tests");
  }
  pid_t StartDetached(const platform::process::ProcessRunRequest&) override {
    throw std::logic_error("no process in these tests");
  }
};

TEST(ClaudeCliRunnerTranscript, TheLastAssistantTextWinsAndBrokenLinesAreSkipped) {
  testing::TempDir temp;
  // Only the second line supplies "LAST"; its tool_use part is ignored and the CRLF ending is
  // accepted. Every later line is skipped for one reason each: wrong type, not JSON, blank,
  // "Assistant" in the wrong case, no text part, blank or non-string text, a message that is not
  // an object, or invalid UTF-8.
  const auto path = temp.Write(
      "t.jsonl",
      "\xEF\xBB\xBF"
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"  first  "}]}})"
      "\n"
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"LAST"},{"type":"tool_use","id":"t"}]}})"
      "\r\n"
      R"({"type":"user","message":{"content":[{"type":"text","text":"user text"}]}})"
      "\nnot json\n\n \n"
      R"({"type":"Assistant","message":{"content":[{"type":"text","text":"wrong case"}]}})"
      "\n"
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"u"}]}})"
      "\n"
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"   "},{"type":"text","text":7}]}})"
      "\n"
      R"({"type":"assistant","message":"not an object"})"
      "\n"
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"bad \xFF "
      "utf8\"}]}}\n");
  EXPECT_EQ(ClaudeCliRunner::ExtractLastAssistantText(path), "LAST");
  const auto empty = temp.Write("e.jsonl", "\n");
  // A file with only a blank line gives no text; a missing file throws IoError instead.
  EXPECT_EQ(ClaudeCliRunner::ExtractLastAssistantText(empty), std::nullopt);
  EXPECT_THROW(ClaudeCliRunner::ExtractLastAssistantText(temp / "missing.jsonl"), platform::IoError);
}

TEST(ClaudeCliRunnerTranscript, TheSearchMatchesTheExactNameAndStaysInsideTheProjectsFolder) {
  testing::TempDir temp;
  const fs::path projects = temp / "projects";
  const fs::path outside = temp / "outside";
  temp.Write("outside/linked.jsonl", "{}");
  temp.Write("outside/sid-1.jsonl.bak", "{}");
  fs::create_directories(projects / "a");
  // A folder link from inside the projects folder to a folder outside it; the search does not
  // follow it.
  fs::create_directory_symlink(outside, projects / "a" / "link");
  temp.Write("projects/a/b/c/sid-1.jsonl", "{}");
  temp.Write("projects/a/xsid-1.jsonl", "{}");
  temp.Write("projects/a/SID-1.jsonl", "{}");
  temp.Write("projects/a/sid-1.jsonl.bak", "{}");
  temp.Write("projects/-rf.jsonl", "{}");
  temp.Write("projects/a/star/any.jsonl", "{}");
  fs::create_directories(projects / "dir.jsonl");
  NoProcesses none;
  const ClaudeCliRunner runner(none, {.ProjectsDirectory = projects});

  // The search descends through nested folders and finds the single exact "sid-1.jsonl", passing
  // over the prefixed, upper-case and ".bak" names.
  EXPECT_EQ(runner.FindTranscriptFile("sid-1"), projects / "a/b/c/sid-1.jsonl");
  struct Case {
    std::string id;
    const char* why;
  };
  // Each id is refused before any pattern or path is built from it, even where a matching file
  // exists, as with "-rf" and "dir".
  const Case refused[] = {
      {"linked", "only reachable through a folder link"},
      {"*", "a pattern character is a name character"},
      {"?id-1", "no pattern matching"},
      {"dir", "a folder is not a transcript"},
      {"-rf", "begins with a dash"},
      {"../outside/linked", "climbs out"},
      {"a/b/c/sid-1", "holds a separator"},
      {std::string("sid-1\0x", 7), "holds NUL"},
      {"", "empty"},
  };
  for (const auto& c : refused) EXPECT_EQ(runner.FindTranscriptFile(c.id), std::nullopt) << c.why;

  // A projects folder that does not exist gives nullopt rather than an error.
  const ClaudeCliRunner noProjects(none, {.ProjectsDirectory = temp / "absent"});
  EXPECT_EQ(noProjects.FindTranscriptFile("sid-1"), std::nullopt);
}

TEST(ClaudeCliRunnerTranscript, TheFallbackTakesTheTranscriptsTextAndTheOutputsFigures) {
  testing::TempDir temp;
  temp.Write("projects/p/sid-9.jsonl",
             R"({"type":"assistant","message":{"content":[{"type":"text","text":"from transcript"}]}})");
  NoProcesses none;
  const ClaudeCliRunner runner(none, {.ProjectsDirectory = temp / "projects"});
  struct Case {
    std::string stdoutText;
    std::optional<std::string> result;
    std::vector<std::string> log;
  };
  // The text comes from the transcript, while figures such as num_turns 2 come from the output. A
  // missing session logs one line, and so does an id that climbs out of the folder, even though it
  // would reach the same file. No session_id, or an empty one, gives nothing and logs nothing.
  const Case cases[] = {
      {R"({"result":"  ","session_id":"sid-9","num_turns":2})", "from transcript", {}},
      {R"({"result":"  ","session_id":"sid-0"})",
       std::nullopt,
       {"Transcript fallback: could not find sid-0.jsonl"}},
      {R"({"result":"  ","session_id":"../p/sid-9"})",
       std::nullopt,
       {"Transcript fallback: could not find ../p/sid-9.jsonl"}},
      {R"({"result":"  "})", std::nullopt, {}},
      {R"({"session_id":""})", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    const auto result =
        runner.TryReadTranscriptFallback(c.stdoutText, [&](const std::string& l) { log.push_back(l); });
    EXPECT_EQ(result ? std::optional(result->Result) : std::nullopt, c.result) << c.stdoutText;
    EXPECT_EQ(log, c.log) << c.stdoutText;
    if (result) {
      EXPECT_EQ(result->NumTurns, 2);
    }
  }
  std::vector<std::string> log;
  // Output that is not JSON cannot name a session, so the fallback logs the parser's message and
  // gives nothing.
  EXPECT_FALSE(runner.TryReadTranscriptFallback("{broken", [&](const std::string& l) { log.push_back(l); }));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("Transcript fallback failed: ")) << log[0];
}

}  // namespace
}  // namespace morvantel::core
