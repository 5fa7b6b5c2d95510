// The evaluation commands as the hub link reads them: the hub's payload options (names ignoring case) over
// each argument, through the same contract calls as the hub client's binding.
#include "Morvantel.Cli.Core/Records/EvalCommandRecords.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Morvantel.Platform/Hub/HubConnection.h"
#include "Morvantel.Platform/Json/JsonReader.h"

namespace morvantel::core {
namespace {

// Parses the argument text to a JSON document, then binds it to Command with the hub's payload
// options. A text that does not parse and a member that does not bind both end as
// platform::JsonError, which is what the rows without a check expect.
template <class Command>
Command Read(const std::string& argument) {
  return platform::json::FromDocument<Command>(platform::json::ParseJson(argument),
                                               platform::hub::HubPayloadOptions);
}

// One table row: `what` names the row in a failure message, and `argument` is the raw JSON text
// the hub would pass.
template <class Command>
struct Row {
  const char* what;
  std::string argument;
  // Checks the command read; nothing: the argument is unreadable.
  std::function<void(const Command&)> check;
};

// A question with all four members a question must have; rows splice it in wherever a readable
// question is wanted.
const std::string kQuestion = R"({"category":"c","id":"q","text":"t","prompt":"p"})";
// A complete verdict whose only '4' is the score, so the 3.5 row's find-and-replace yields
// "score":3.5 and changes nothing else.
const std::string kVerdict = R"({"category":"c","question_id":"q","score":4,"verdict":"pass","finding":"f"})";

TEST(EvalCommandReading, PrepareEval) {
  // Null and absent both read as no value, but a present threshold must be an integer: 0 reads as
  // 0 and 3.0 is refused. Names match the snake_case members in any letter case, so camel case
  // evalRunId is an unknown member and is ignored.
  const Row<PrepareEvalCommand> rows[] = {
      {"names in any case", R"({"EVAL_RUN_ID":"r","Session_Id":"s","mOdEl":"m","CHAIN":true})",
       [](const auto& c) {
         EXPECT_EQ(c.EvalRunId(), "r");
         EXPECT_EQ(c.SessionId(), "s");
         EXPECT_EQ(c.Model(), "m");
         EXPECT_TRUE(c.Chain());
       }},
      {"camel case is another name", R"({"evalRunId":"r"})",
       [](const auto& c) { EXPECT_EQ(c.EvalRunId(), std::nullopt); }},
      {"threshold absent", "{}", [](const auto& c) { EXPECT_EQ(c.ThresholdBytes(), std::nullopt); }},
      {"threshold null", R"({"threshold_bytes":null})",
       [](const auto& c) { EXPECT_EQ(c.ThresholdBytes(), std::nullopt); }},
      {"threshold 0", R"({"threshold_bytes":0})", [](const auto& c) { EXPECT_EQ(c.ThresholdBytes(), 0); }},
      {"threshold 3.0", R"({"threshold_bytes":3.0})", nullptr},
      {"questions absent is no list, not an empty one", "{}",
       [](const auto& c) { EXPECT_EQ(c.Questions(), std::nullopt); }},
      {"questions null", R"({"questions":null})",
       [](const auto& c) { EXPECT_EQ(c.Questions(), std::nullopt); }},
      {"a null question is kept as null", R"({"questions":[null]})",
       [](const auto& c) {
         ASSERT_TRUE(c.Questions().has_value());
         // The list has one element, and that element is itself empty.
         EXPECT_EQ(c.Questions()->at(0), std::nullopt);
       }},
      {"nested names in any case, needs_tools absent reads false",
       R"({"questions":[{"CATEGORY":"c","Id":"q","TEXT":"t","Prompt":"p"}]})",
       [](const auto& c) {
         // Questions() and its first element are dereferenced with no check; the row's JSON makes
         // sure both are there.
         const auto& q = c.Questions()->at(0);
         EXPECT_EQ(q->Id(), "q");
         EXPECT_EQ(q->Prompt(), "p");
         EXPECT_FALSE(q->NeedsTools());
       }},
      {"a required member null counts as present",
       R"({"questions":[{"category":null,"id":"q","text":"t","prompt":"p"}]})",
       [](const auto& c) { EXPECT_EQ(c.Questions()->at(0)->Category(), std::nullopt); }},
      {"a question without prompt", R"({"questions":[{"category":"c","id":"q","text":"t"}]})", nullptr},
      {"needs_tools as a string",
       R"({"questions":[{"category":"c","id":"q","text":"t","prompt":"p","needs_tools":"true"}]})", nullptr},
      {"unknown members at any depth",
       R"({"x":{"y":[{"z":1}]},"questions":[)" + kQuestion.substr(0, kQuestion.size() - 1) +
           R"(,"extra":{"deep":{"deeper":1}}}]})",
       [](const auto& c) { EXPECT_EQ(c.Questions()->size(), 1u); }},
  };
  // A row with a check must read and then pass it; a row whose check is null must throw, and
  // `what` names that row in the failure message.
  for (const auto& r : rows) {
    if (r.check) {
      r.check(Read<PrepareEvalCommand>(r.argument));
    } else {
      EXPECT_THROW(Read<PrepareEvalCommand>(r.argument), platform::JsonError) << r.what;
    }
  }
}

// The other three commands use the same scheme. Index and total are plain numbers that default to
// 0, and 4294967296, one past the largest 32-bit unsigned value, does not fit and is refused.
TEST(EvalCommandReading, RunFinalizeAndCancel) {
  const Row<RunQuestionCommand> runs[] = {
      {"index and total absent read 0", R"({"Eval_Run_Id":"r","QUESTION":)" + kQuestion + "}",
       [](const auto& c) {
         EXPECT_EQ(c.EvalRunId(), "r");
         EXPECT_EQ(c.Question()->Id(), "q");
         EXPECT_EQ(c.Index(), 0);
         EXPECT_EQ(c.Total(), 0);
       }},
      {"question absent", R"({"index":2,"total":5})",
       [](const auto& c) { EXPECT_EQ(c.Question(), std::nullopt); }},
      {"question null", R"({"question":null})", [](const auto& c) { EXPECT_EQ(c.Question(), std::nullopt); }},
      {"index beyond 32 bits", R"({"index":4294967296})", nullptr},
  };
  for (const auto& r : runs) {
    if (r.check) {
      r.check(Read<RunQuestionCommand>(r.argument));
    } else {
      EXPECT_THROW(Read<RunQuestionCommand>(r.argument), platform::JsonError) << r.what;
    }
  }
  // An absent verdict list reads as no list and an empty one as a list of size 0. A verdict
  // missing finding, or one with a non-integer score, makes the whole command unreadable.
  const Row<FinalizeEvalCommand> finals[] = {
      {"verdicts absent is no list", R"({"eval_run_id":"r","model":"m"})",
       [](const auto& c) { EXPECT_EQ(c.Verdicts(), std::nullopt); }},
      {"verdicts empty", R"({"verdicts":[]})", [](const auto& c) { EXPECT_EQ(c.Verdicts()->size(), 0u); }},
      {"verdict names in any case",
       R"({"VERDICTS":[{"Category":"c","QUESTION_ID":"q","Score":4,"VERDICT":"pass","Finding":"f"}]})",
       [](const auto& c) {
         EXPECT_EQ(c.Verdicts()->at(0)->QuestionId(), "q");
         // An absent tools_used reads as no value, unlike a question's needs_tools, which reads
         // false.
         EXPECT_EQ(c.Verdicts()->at(0)->ToolsUsed(), std::nullopt);
       }},
      {"a verdict without finding",
       R"({"verdicts":[{"category":"c","question_id":"q","score":4,"verdict":"pass"}]})", nullptr},
      {"a verdict with score 3.5",
       R"({"verdicts":[)" + std::string(kVerdict).replace(kVerdict.find("4"), 1, "3.5") + "]}", nullptr},
  };
  for (const auto& r : finals) {
    if (r.check) {
      r.check(Read<FinalizeEvalCommand>(r.argument));
    } else {
      EXPECT_THROW(Read<FinalizeEvalCommand>(r.argument), platform::JsonError) << r.what;
    }
  }
  // The cancel command carries only the run id, which is read in any letter case and is empty when
  // absent.
  EXPECT_EQ(Read<CancelEvalCommand>(R"({"EVAL_RUN_ID":"r"})").EvalRunId(), "r");
  EXPECT_EQ(Read<CancelEvalCommand>("{}").EvalRunId(), std::nullopt);
}

}  // namespace
}  // namespace morvantel::core
