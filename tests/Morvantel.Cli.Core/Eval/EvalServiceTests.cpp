/*
 * Exercises EvalService's static helpers with no server or judge. These cover building question
 * prompts from a template, encoding session ids, writing the MCP entry, reading and normalising
 * judge verdicts, aggregating scores, and making run ids and judge model names. Most tests are
 * tables of cases, each labelled with SCOPED_TRACE. Question and Verdict build records with fixed
 * text, verdict word and finding.
 */
#include "Morvantel.Cli.Core/Eval/EvalService.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Morvantel.Cli.Core/Eval/EvalText.h"
#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::core {
namespace {

// The question text is fixed as 'text', and needs_tools is false unless the caller asks for it.
EvalQuestionDto Question(Text category, Text id, Text prompt, bool tools = false) {
  return EvalQuestionDto({.Category = std::move(category),
                          .Id = std::move(id),
                          .Text = std::string("text"),
                          .Prompt = std::move(prompt),
                          .NeedsTools = tools});
}

EvalQuestionVerdict Verdict(Text category, std::string id, std::int32_t score) {
  return EvalQuestionVerdict({.Category = std::move(category),
                              .QuestionId = std::move(id),
                              .Score = score,
                              .Verdict = std::string("x"),
                              .Finding = std::string("f")});
}

// The placeholders are replaced in turn, each pass working on the text the earlier passes left. A
// value inserted early can therefore feed a later placeholder, as the question text does with
// {TRACE_JSON}, but it never feeds an earlier one, so {EVAL_RUN_ID} inside the question stays.
// {KNOWN_PATTERNS} comes last and reaches into the trace: '{KNOWN_{TRACE_JSON}S}' with trace
// 'PATTERN' becomes '{KNOWN_PATTERNS}' and then empty text.
TEST(EvalServiceTest, QuestionPromptsReplaceOneAfterAnotherAndTheTraceOnlyInPlainOnes) {
  struct Case {
    std::string name;
    std::string promptTemplate;
    std::string questionPrompt;
    std::string questionId;
    std::string trace;
    // plain is the expected plain prompt, which inserts the trace; tools is the expected tools
    // prompt, which leaves {TRACE_JSON} untouched.
    std::string plain;
    std::string tools;
  };
  const Case cases[] = {
      {"every placeholder, every occurrence",
       "{SESSION_ID}|{EVAL_RUN_ID}|{CATEGORY}|{QUESTION_ID}|{QUESTION_TEXT}|{TRACE_JSON}|{KNOWN_PATTERNS}|{"
       "TRACE_JSON}",
       "ask", "q1", "T", "sid|run|cat|q1|ask|T||T", "sid|run|cat|q1|ask|{TRACE_JSON}||{TRACE_JSON}"},
      {"a later placeholder inside an earlier value is replaced", "<{QUESTION_TEXT}>",
       "see {TRACE_JSON} as {EVAL_RUN_ID}", "q", "T", "<see T as {EVAL_RUN_ID}>",
       "<see {TRACE_JSON} as {EVAL_RUN_ID}>"},
      {"an id that names a placeholder stays as it is", "{QUESTION_ID}{QUESTION_ID}", "p", "{QUESTION_ID}",
       "T", "{QUESTION_ID}{QUESTION_ID}", "{QUESTION_ID}{QUESTION_ID}"},
      {"the last step also acts on the trace", "[{TRACE_JSON}]", "p", "q",
       "a{KNOWN_PATTERNS}b{KNOWN_PATTERNS", "[ab{KNOWN_PATTERNS]", "[{TRACE_JSON}]"},
      {"...across the edge of the trace", "{KNOWN_{TRACE_JSON}S}", "p", "q", "PATTERN", "",
       "{KNOWN_{TRACE_JSON}S}"},
      {"...and from the trace into the template", "{TRACE_JSON}PATTERNS}!", "p", "q", "x{KNOWN_", "x!",
       "{TRACE_JSON}PATTERNS}!"},
      {"braces that are no placeholder", "{{TRACE_JSON}}{", "p", "q", "{{", "{{{}{", "{{TRACE_JSON}}{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto q = Question(std::string("cat"), c.questionId, c.questionPrompt);
    EXPECT_EQ(EvalService::BuildQuestionPrompt(c.promptTemplate, std::string("sid"), "run", q, c.trace, ""),
              c.plain);
    EXPECT_EQ(EvalService::BuildToolsQuestionPrompt(c.promptTemplate, std::string("sid"), "run", q, ""),
              c.tools);
    // The prompt the judge gets, in pieces around the context's trace, reads the same.
    const auto trace = std::make_shared<const std::string>(c.trace);
    // The shared prompt gets the trace with {KNOWN_PATTERNS} already removed, matching that last
    // pass. For example, 'a{KNOWN_PATTERNS}b{KNOWN_PATTERNS' goes in as 'ab{KNOWN_PATTERNS'.
    const auto promptTrace = std::make_shared<const std::string>(ReplaceAll(c.trace, "{KNOWN_PATTERNS}", ""));
    EXPECT_EQ(EvalService::BuildSharedQuestionPrompt(c.promptTemplate, std::string("sid"), "run", q, trace,
                                                     promptTrace)
                  .ToString(),
              c.plain);
  }
  // The trace goes in as the context's own buffer, once per occurrence, never copied.
  const auto trace = std::make_shared<const std::string>(std::string(100'000, 't'));
  // The question text is '{TRACE_JSON}', so the trace appears twice. The pieces are '<', trace,
  // '|', trace, '>', five in all, and both trace pieces point at the shared buffer's own bytes.
  const auto prompt = EvalService::BuildSharedQuestionPrompt(
      "<{QUESTION_TEXT}|{TRACE_JSON}>", std::string("sid"), "run",
      Question(std::string("c"), std::string("q"), std::string("{TRACE_JSON}")), trace, trace);
  ASSERT_EQ(prompt.Pieces().size(), 5u);
  EXPECT_EQ(prompt.Pieces()[1].data(), trace->data());
  EXPECT_EQ(prompt.Pieces()[3].data(), trace->data());
  EXPECT_EQ(prompt.ToString(), "<" + *trace + "|" + *trace + ">");
  // Absent values become empty text.
  EXPECT_EQ(EvalService::BuildQuestionPrompt("{SESSION_ID}/{CATEGORY}/{QUESTION_TEXT}", std::nullopt, "r",
                                             Question(std::nullopt, std::nullopt, std::nullopt), "T", ""),
            "//");
}

// Each id becomes one percent-encoded segment: '/' and space are escaped, each byte of a multibyte
// character becomes its own %XX as in %C3%A9, unreserved characters stay, and dots pass unless the
// whole id is '.' or '..'.
TEST(EvalServiceTest, SessionIdsBecomeOnePathSegmentOrAreRefused) {
  const std::vector<std::pair<Text, std::string>> encoded = {{std::string("a/b c"), "a%2Fb%20c"},
                                                             {std::string("\xC3\xA9"), "%C3%A9"},
                                                             {std::string("..."), "..."},
                                                             {std::string("a..b"), "a..b"},
                                                             {std::string("~-_."), "~-_."}};
  for (const auto& [id, expected] : encoded) EXPECT_EQ(EvalService::EncodeSessionId(id), expected) << *id;
  // Dots are unreserved: these would stay dot segments and move the request to another path.
  for (const Text& refused : {Text(), Text(""), Text("."), Text("..")})
    EXPECT_THROW(EvalService::EncodeSessionId(refused), platform::ArgumentError)
        << refused.value_or("<null>");
}

// The session id is JSON-escaped into the args after --session, and the URL goes into env as
// MORVANTEL_URL. An absent id throws ArgumentError, and so does an id starting with a dash, as
// both refused examples do.
TEST(EvalServiceTest, TheMcpEntryNamesTheToolAndRefusesASessionIdThatReadsAsAnOption) {
  EXPECT_EQ(
      EvalService::BuildMcpConfig("/opt/morvantel", std::string("s-1 \"q\""), "http://h:1"),
      R"({"mcpServers":{"morvantel-review":{"command":"/opt/morvantel","args":["mcp","judge","--session",)"
      R"("s-1 \"q\""],"env":{"MORVANTEL_URL":"http://h:1"}}}})");
  EXPECT_THROW(EvalService::BuildMcpConfig("morvantel", std::string("-rf"), "u"), platform::ArgumentError);
  EXPECT_THROW(EvalService::BuildMcpConfig("morvantel", std::string("--session=x"), "u"),
               platform::ArgumentError);
  EXPECT_THROW(EvalService::BuildMcpConfig("morvantel", std::nullopt, "u"), platform::ArgumentError);
}

// The answer's category and question id ('other', 'zz') give way to the question's ('cat', 'q1').
// The verdict word follows the score: 4 with 'fail' reads 'pass', and 1 with 'x' reads 'fail'. A
// recommendation is trimmed, is dropped with a log at score 5, and a blank one at score 3 is
// accepted as none with a log. Rejected with no log are 0, 6, 3.5 and "3" as scores, and answers
// that are JSON null or not JSON.
TEST(EvalServiceTest, VerdictsAreNormalisedOrRejected) {
  const auto q = Question(std::string("cat"), std::string("q1"), std::string("p"));
  const std::string base =
      R"("category":"other","question_id":"zz","finding":"f","evidence":null,"retain_fact":null)";
  struct Case {
    std::string answer;
    std::optional<std::string> verdict;  // nothing: rejected
    Text recommendation;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"{" + base + R"(,"score":4,"verdict":"fail","recommendation":" r "})", "pass", std::string("r"), {}},
      {"{" + base + R"(,"score":5,"verdict":"pass","recommendation":"r"})",
       "pass",
       std::nullopt,
       {"score 5 verdict included a recommendation — nulling per contract"}},
      {"{" + base + R"(,"score":3,"verdict":"warn","recommendation":"  "})",
       "warn",
       std::nullopt,
       {"score 3 verdict missing recommendation — accepting partial verdict"}},
      {"```json\n{" + base + R"(,"score":1,"verdict":"x","recommendation":"r"})" + "\n```  ",
       "fail",
       std::string("r"),
       {}},
      {"{" + base + R"(,"score":0,"verdict":"fail","recommendation":"r"})", std::nullopt, std::nullopt, {}},
      {"{" + base + R"(,"score":6,"verdict":"pass","recommendation":"r"})", std::nullopt, std::nullopt, {}},
      {"{" + base + R"(,"score":3.5,"verdict":"warn","recommendation":"r"})", std::nullopt, std::nullopt, {}},
      {"{" + base + R"(,"score":"3","verdict":"warn","recommendation":"r"})", std::nullopt, std::nullopt, {}},
      {"null", std::nullopt, std::nullopt, {}},
      {"not json", std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    std::vector<std::string> logs;
    const auto verdict =
        EvalService::ParseVerdict(c.answer, q, [&](const std::string& line) { logs.push_back(line); });
    // Acceptance must match. The log lines must match too, even for rejected answers, which
    // therefore log nothing.
    ASSERT_EQ(verdict.has_value(), c.verdict.has_value());
    EXPECT_EQ(logs, c.logs);
    if (!verdict) continue;
    EXPECT_EQ(verdict->Verdict(), c.verdict);
    EXPECT_EQ(verdict->Category(), "cat");
    EXPECT_EQ(verdict->QuestionId(), "q1");
    EXPECT_EQ(verdict->Recommendation(), c.recommendation);
  }
  // The fact to retain is trimmed; a blank value or one that is not a string gives none.
  EXPECT_EQ(EvalService::ExtractRetainFact(R"({"retain_fact":"  keep  "})"), "keep");
  EXPECT_EQ(EvalService::ExtractRetainFact(R"({"retain_fact":"   "})"), std::nullopt);
  EXPECT_EQ(EvalService::ExtractRetainFact(R"({"retain_fact":7})"), std::nullopt);
}

// A category's score is the rounded mean of its verdicts, and the overall score is the rounded
// mean of the category scores, with halves going to the even number. Case one: A has 4 and 5, mean
// 4.5, giving 4; B has 2 and 3, giving 2; overall (4+2)/2 = 3. Case two: B is 1, Z is 5 and the
// absent category is 5, so the overall is 11/3 ≈ 3.67, giving 4.
TEST(EvalServiceTest, AggregationWeighsCategoriesEquallyRoundsHalfToEvenAndOrdersByTheQuestionList) {
  // The list has five entries, one of them null; the summary's '/5' counts all five, while its
  // first number counts the verdicts that are present.
  const std::vector<std::optional<EvalQuestionDto>> questions = {
      Question(std::string("A"), std::string("1"), std::string("p")), std::nullopt,
      Question(std::string("B"), std::string("2"), std::string("p")),
      Question(std::string("A"), std::string("3"), std::string("p")),
      Question(std::string("B"), std::string("4"), std::string("p"))};
  struct Case {
    std::string name;
    std::vector<std::optional<EvalQuestionVerdict>> verdicts;
    std::vector<std::pair<Text, std::int32_t>> categories;
    std::int32_t overall;
    std::string summary;
  };
  // Categories come in the order they first appear in the question list, then unknown ones, then
  // the absent category. The word in parentheses follows the overall score: 4 is pass, 3 is warn
  // and 1 is fail.
  const Case cases[] = {
      {"halves go to the even neighbour",
       {Verdict(std::string("B"), "2", 2), Verdict(std::string("A"), "1", 4),
        Verdict(std::string("B"), "4", 3), Verdict(std::string("A"), "3", 5)},
       {{std::string("A"), 4}, {std::string("B"), 2}},
       3,
       "Evaluated 4/5 questions across 2 categories. Overall: 3/5 (warn)."},
      {"categories weigh the same whatever their size; unknown and absent ones come last",
       {Verdict(std::string("Z"), "9", 5), Verdict(std::nullopt, "8", 5), Verdict(std::string("B"), "2", 1),
        std::nullopt, Verdict(std::string("Z"), "7", 5)},
       {{std::string("B"), 1}, {std::string("Z"), 5}, {std::nullopt, 5}},
       4,
       "Evaluated 4/5 questions across 3 categories. Overall: 4/5 (pass)."},
      {"one category keeps the plural",
       {Verdict(std::string("A"), "1", 1)},
       {{std::string("A"), 1}},
       1,
       "Evaluated 1/5 questions across 1 categories. Overall: 1/5 (fail)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto payload = EvalService::Aggregate(c.verdicts, "run", std::string("m"), questions);
    ASSERT_TRUE(payload.Categories());
    std::vector<std::pair<Text, std::int32_t>> got;
    for (const auto& category : *payload.Categories()) got.emplace_back(category->Name(), category->Score());
    EXPECT_EQ(got, c.categories);
    EXPECT_EQ(payload.OverallScore(), c.overall);
    EXPECT_EQ(payload.Summary(), c.summary);
    // FactsUsed is an empty list, not an absent one.
    ASSERT_TRUE(payload.FactsUsed());
    EXPECT_TRUE(payload.FactsUsed()->empty());
  }
  // No values give 0. 3.5 and 4.5 both round to 4, the even neighbour, and 5/3 ≈ 1.67 rounds to 2.
  EXPECT_EQ(EvalService::RoundedMean({}), 0);
  EXPECT_EQ(EvalService::RoundedMean({3, 4}), 4);
  EXPECT_EQ(EvalService::RoundedMean({4, 5}), 4);
  EXPECT_EQ(EvalService::RoundedMean({1, 2, 2}), 2);
}

// A run id is 36 characters, with dashes at 8, 13, 18 and 23 and lowercase hex elsewhere, and two
// calls give different ids. A model containing lowercase 'sonnet' gets the '[1m]' suffix. 'Sonnet'
// does not match, and an absent model stays absent.
TEST(EvalServiceTest, RunIdsAndJudgeModels) {
  const auto id = EvalService::NewEvalRunId();
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(id[i], '-');
    else
      EXPECT_NE(std::string("0123456789abcdef").find(id[i]), std::string::npos) << id;
  }
  EXPECT_NE(EvalService::NewEvalRunId(), id);
  EXPECT_EQ(EvalService::JudgeModelFor(std::string("sonnet")), "sonnet[1m]");
  EXPECT_EQ(EvalService::JudgeModelFor(std::string("claude-sonnet-4-6")), "claude-sonnet-4-6[1m]");
  EXPECT_EQ(EvalService::JudgeModelFor(std::string("Sonnet")), "Sonnet");
  EXPECT_EQ(EvalService::JudgeModelFor(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace morvantel::core
