/*
 * Checks how the registry's record readers accept or reject JSON, what absent members become, and
 * that written text reads back to equal records. Two contexts are used: Ctx is the shared default
 * with exact member names, and Hub is a lazily built instance whose options match names ignoring
 * letter case, used for the hub commands. Most checks run a read inside ErrorOf, which turns a
 * thrown JsonError into its message and a success into an empty string, so one table can hold
 * expected outcomes. The last test builds one filled record per family and checks both
 * Read(Write(x)) and that rewriting is stable.
 */
#include "Morvantel.Cli.Core/Json/MorvantelJsonContext.h"

#include <gtest/gtest.h>

#include <functional>

#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::core {
namespace {

using platform::JsonError;
using platform::json::JsonSerializerOptions;
using platform::json::NameMatching;

// Returns the same shared instance on each call; nothing here changes it, so tests cannot affect
// each other through it.
const MorvantelJsonContext& Ctx() {
  return MorvantelJsonContext::Default();
}
const MorvantelJsonContext& Hub() {
  // The function-local static is built once, on first call, and then reused. Only the name
  // matching differs from the default options.
  static const MorvantelJsonContext hub(JsonSerializerOptions{.Names = NameMatching::IgnoreCase});
  return hub;
}

// Only JsonError is caught, so any other exception escapes and fails the test outright instead of
// counting as an expected failure. A JsonError with an empty message would read as a success.
std::string ErrorOf(const std::function<void()>& read) {
  try {
    read();
  } catch (const JsonError& e) {
    return e.what();
  }
  return "";
}

// Each row: a read that must fail (fails = true) or succeed.
struct Row {
  const char* what;
  std::function<void()> read;
  // True when the read must throw JsonError.
  bool fails;
};

TEST(RecordReading, SucceedsOrFailsAsTheRulesSay) {
  // Required means the member must be present, not that it must be non-null: a null path passes,
  // but a null last_used fails because its type is not optional. Hub commands are value records,
  // so a top-level null fails for them, while StoredTokens, read as an optional, gives an empty
  // result. Integer members accept only integer literals within 32 bits, so strings, fractions,
  // 2.0 and 1e2 are all rejected. Comments and trailing commas are not allowed.
  const Row rows[] = {
      // Absent, null and required .
      {"{} as RepoEntry (both members required)", [] { Ctx().RepoEntry().Deserialize("{}"); }, true},
      {"RepoEntry with null path (required = present)",
       [] { Ctx().RepoEntry().Deserialize(R"({"path":null,"last_used":"2024-01-01T00:00:00Z"})"); }, false},
      {"RepoEntry with null last_used (not optional)",
       [] { Ctx().RepoEntry().Deserialize(R"({"path":"p","last_used":null})"); }, true},
      {"RepoEntry with Path in other case (exact names)",
       [] { Ctx().RepoEntry().Deserialize(R"({"Path":"p","last_used":"2024-01-01T00:00:00Z"})"); }, true},
      {"{} as AuthDiscoveryResponse", [] { Ctx().AuthDiscoveryResponse().Deserialize("{}"); }, false},
      {"null as StoredTokens", [] { Ctx().StoredTokens().Deserialize("null"); }, false},
      {"null as a hub command (value record)", [] { Ctx().LaunchAgentCommand().Deserialize("null"); }, true},
      {"null as PrepareEvalCommand", [] { Hub().PrepareEvalCommand().Deserialize("null"); }, true},
      {"integer given as a string", [] { Ctx().ResizeTerminalCommand().Deserialize(R"({"cols":"5"})"); },
       true},
      {"integer with a fraction", [] { Ctx().ResizeTerminalCommand().Deserialize(R"({"cols":1.5})"); }, true},
      {"integer 2.0", [] { Ctx().ResizeTerminalCommand().Deserialize(R"({"cols":2.0})"); }, true},
      {"integer 1e2", [] { Ctx().ResizeTerminalCommand().Deserialize(R"({"cols":1e2})"); }, true},
      {"integer out of 32 bits", [] { Ctx().ResizeTerminalCommand().Deserialize(R"({"cols":4294967296})"); },
       true},
      {"integer null", [] { Ctx().ResizeTerminalCommand().Deserialize(R"({"cols":null})"); }, true},
      {"true/false null",
       [] { Ctx().EndAgentSessionResult().Deserialize(R"({"generate_whats_done":null})"); }, true},
      {"comment", [] { Ctx().RepoEntryArray().Deserialize("[] // x"); }, true},
      {"trailing comma",
       [] { Ctx().RepoEntryArray().Deserialize(R"([{"path":"p","last_used":"2024-01-01T00:00:00Z"},])"); },
       true},
      {"unknown member holding a nested object",
       [] {
         // Unknown members are skipped whatever they hold, nested objects and arrays included, and
         // the known members after them are still read.
         Ctx().RepoEntry().Deserialize(
             R"({"x":{"y":{"z":[1,{}]}},"path":"p","last_used":"2024-01-01T00:00:00Z"})");
       },
       false},
      {"kind Other", [] { Hub().LaunchAgentCommand().Deserialize(R"({"kind":"Other"})"); }, true},
      {"kind null", [] { Hub().LaunchAgentCommand().Deserialize(R"({"kind":null})"); }, true},
      {"tools as an object", [] { Hub().LaunchAgentCommand().Deserialize(R"({"tools":{}})"); }, true},
      {"a number where text is expected", [] { Hub().LaunchAgentCommand().Deserialize(R"({"agent_id":5})"); },
       true},
      {"text for cols", [] { Hub().ResizeTerminalCommand().Deserialize(R"({"cols":"x"})"); }, true},
      {"an array for a hub command", [] { Hub().SendInputCommand().Deserialize("[]"); }, true},
      // Token files.
      {"token file without github_username",
       [] {
         // github_username is required for StoredTokens, even though access_token and expires_at
         // are present.
         Ctx().StoredTokens().Deserialize(R"({"access_token":"a","expires_at":"2024-01-01T00:00:00Z"})");
       },
       true},
      {"token file with a malformed date",
       [] {
         // Dates must parse as ISO 8601; free text such as soon is an error, not an empty date.
         Ctx().StoredTokens().Deserialize(
             R"({"access_token":"a","expires_at":"soon","github_username":"u"})");
       },
       true},
      // Sign-in records.
      {"GitHubCodeExchangeRequest without redirect_uri",
       [] { Ctx().GitHubCodeExchangeRequest().Deserialize(R"({"code":"c","code_verifier":"v"})"); }, true},
      {"GitHubCodeExchangeRequest without code",
       [] { Ctx().GitHubCodeExchangeRequest().Deserialize(R"({"code_verifier":"v","redirect_uri":"r"})"); },
       true},
      // Session payloads.
      {"TranscriptBatch without lines",
       [] { platform::json::Deserialize<std::optional<TranscriptBatch>>(R"({"session_id":"s"})"); }, true},
      {"TranscriptBatch with lines null",
       [] {
         // A missing lines member fails but an explicit null passes, the same present-not-non-null
         // rule as RepoEntry's path.
         platform::json::Deserialize<std::optional<TranscriptBatch>>(R"({"session_id":"s","lines":null})");
       },
       false},
      {"SessionTitlePayload without title",
       [] { platform::json::Deserialize<std::optional<SessionTitlePayload>>(R"({"session_id":"s"})"); },
       true},
      {"WhatsDonePayload without content",
       [] { platform::json::Deserialize<std::optional<WhatsDonePayload>>(R"({"session_id":"s"})"); }, true},
      {"ErrorEntry from {}", [] { Ctx().ListErrorEntry().Deserialize("[{}]"); }, false},
      // Evaluation records.
      {"eval context with Trace in other case",
       [] {
         // The default context matches names exactly, so Trace does not satisfy the required trace
         // member.
         Ctx().EvalContextResult().Deserialize(
             R"({"session_id":"s","session_chain":[],"Trace":[],"compaction":null})");
       },
       true},
      {"eval context entry without timestamp",
       [] {
         Ctx().EvalContextResult().Deserialize(
             R"({"session_id":"s","session_chain":[],"trace":[{"kind":"k"}],"compaction":null})");
       },
       true},
      {"eval context with trace null",
       [] {
         // A null session_chain and a null trace are accepted, because required members only have
         // to appear.
         Ctx().EvalContextResult().Deserialize(
             R"({"session_id":"s","session_chain":null,"trace":null,"compaction":null})");
       },
       false},
      {"empty compaction object",
       [] {
         // compaction may be null, but when it is an object its counters must be present.
         Ctx().EvalContextResult().Deserialize(
             R"({"session_id":"s","session_chain":[],"trace":[],"compaction":{}})");
       },
       true},
      {"entries above 32 bits",
       [] {
         // entries is a 32-bit member, so three billion fails. bytes_saved in the next row holds
         // the same value, so that member is wider.
         Ctx().EvalContextResult().Deserialize(
             R"({"session_id":"s","session_chain":[],"trace":[],"compaction":{"threshold_bytes":1,"entries":3000000000,"tool_results_total":0,"tool_results_truncated":0,"bytes_saved":0}})");
       },
       true},
      {"bytes_saved above 32 bits",
       [] {
         Ctx().EvalContextResult().Deserialize(
             R"({"session_id":"s","session_chain":[],"trace":[],"compaction":{"threshold_bytes":1,"entries":3,"tool_results_total":0,"tool_results_truncated":0,"bytes_saved":3000000000}})");
       },
       false},
      {"question without prompt makes the command unreadable",
       [] {
         // A failure in a nested record fails the whole command: one question without prompt makes
         // PrepareEvalCommand unreadable.
         Hub().PrepareEvalCommand().Deserialize(R"({"questions":[{"category":"c","id":"i","text":"t"}]})");
       },
       true},
      {"question with needs_tools as a string",
       [] {
         Hub().PrepareEvalCommand().Deserialize(
             R"({"questions":[{"category":"c","id":"i","text":"t","prompt":"p","needs_tools":"yes"}]})");
       },
       true},
      {"verdict without finding",
       [] {
         Ctx().EvalQuestionVerdict().Deserialize(
             R"({"category":"c","question_id":"q","score":1,"verdict":"fail"})");
       },
       true},
      {"verdict with score 3.5",
       [] {
         // score is an integer member, so 3.5 fails like the cols cases above.
         Ctx().EvalQuestionVerdict().Deserialize(
             R"({"category":"c","question_id":"q","score":3.5,"verdict":"v","finding":"f"})");
       },
       true},
      {"verdict with score as a string",
       [] {
         Ctx().EvalQuestionVerdict().Deserialize(
             R"({"category":"c","question_id":"q","score":"3","verdict":"v","finding":"f"})");
       },
       true},
      {"retrospective named by the rule instead of overall",
       [] { Ctx().EvalRetrospective().Deserialize(R"({"overall_summary":"x"})"); }, true},
      {"JudgeFact with retainer_git_hub_id only",
       [] {
         // The rule-derived spelling retainer_git_hub_id is an unknown member and is skipped. The
         // read passes because retainer_github_id is not required in JudgeFact, unlike in
         // EvalFactSnapshotPayload below.
         platform::json::Deserialize<std::optional<JudgeFact>>(
             R"({"category":"c","fact":"f","source_session_id":"s","source_eval_run_id":"e","retained_at":"2024-01-01T00:00:00Z","retainer_git_hub_id":1})");
       },
       false},
      {"EvalFactSnapshotPayload missing retainer_github_id",
       [] {
         // Here retainer_github_id is required, so its absence fails even inside a list.
         Ctx().ListEvalFactSnapshotPayload().Deserialize(
             R"([{"category":"c","fact_hash":"h","fact":"f","source_session_id":"s","source_eval_run_id":"e","retained_at":"2024-01-01T00:00:00Z"}])");
       },
       true},
  };
  for (const Row& r : rows) {
    // Every row runs even after a failure, since EXPECT does not stop the loop.
    const std::string error = ErrorOf(r.read);
    EXPECT_EQ(!error.empty(), r.fails) << r.what << ": " << error;
  }
}

// Contrasts two ways of getting a record. Reading fills absent members with empty values (nullopt,
// zero, false, the zero date). Building in code applies defaults such as an empty provider string
// or an interval of 5.
TEST(RecordReading, AbsentMembersReadAsEmptyValuesNotTheValuesBuiltInCode) {
  const auto discovery = Ctx().AuthDiscoveryResponse().Deserialize("{}");
  ASSERT_TRUE(discovery.has_value());
  EXPECT_EQ(discovery->Provider(), std::nullopt);  // built in code it is ""
  EXPECT_EQ(AuthDiscoveryResponse({}).Provider(), "");
  const auto tokens = Ctx().StoredTokens().Deserialize(
      R"({"access_token":"a","expires_at":"2024-01-01T00:00:00Z","github_username":"u"})");
  EXPECT_EQ(tokens->Provider(), std::nullopt);  // so such tokens are never renewed
  const auto device = Ctx().GitHubDeviceCodeResponse().Deserialize(
      R"({"device_code":"d","user_code":"u","verification_uri":"v"})");
  EXPECT_EQ(device->Interval(), 0);
  EXPECT_EQ(GitHubDeviceCodeResponse({}).Interval(), 5);
  const auto retro = Ctx().EvalRetrospective().Deserialize(R"({"overall":"x"})");
  EXPECT_FALSE(retro->Strengths().has_value());
  // Absent lists stay nullopt on read and so are written back as null, whereas a retrospective
  // built in code writes empty lists.
  EXPECT_EQ(Ctx().EvalRetrospective().Serialize(*retro),
            R"({"overall":"x","strengths":null,"issues":null,"suggestions":null})");
  const auto err = Ctx().ListErrorEntry().Deserialize("[{}]");
  EXPECT_EQ(err->at(0)->EventNumber(), 0);
  // The absent timestamp is the default DateTimeOffset, which is written as year one with a zero
  // offset.
  EXPECT_EQ(err->at(0)->Timestamp().ToIso8601(), "0001-01-01T00:00:00+00:00");
  EXPECT_EQ(err->at(0)->SessionId(), std::nullopt);
  const auto title =
      platform::json::Deserialize<std::optional<SessionTitlePayload>>(R"({"session_id":"s","title":"t"})");
  EXPECT_EQ(title->Model(), std::nullopt);
  EXPECT_EQ(title->CacheWriteTokens(), 0);
  const auto end = Ctx().EndAgentSessionResult().Deserialize("{}");
  EXPECT_FALSE(end->GenerateWhatsDone());
  EXPECT_EQ(end->SessionId(), std::nullopt);
}

// Reads LaunchAgentCommand through the hub options, checking absent members and how the kind
// enumeration accepts names and numbers.
TEST(RecordReading, LaunchAgentCommandFromTheHub) {
  const LaunchAgentCommand empty = Hub().LaunchAgentCommand().Deserialize("{}");
  EXPECT_EQ(empty.AgentId(), std::nullopt);
  EXPECT_EQ(empty.Tools(), std::nullopt);
  EXPECT_EQ(empty.Kind(), LaunchKind::Default);
  EXPECT_EQ(empty.Review(), std::nullopt);
  // kind accepts the member name in any letter case and also the integer 1, and all of these read
  // as Review.
  for (const char* kind : {R"("review")", R"("Review")", "1", R"("REVIEW")"}) {
    EXPECT_EQ(Hub().LaunchAgentCommand().Deserialize(std::string(R"({"kind":)") + kind + "}").Kind(),
              LaunchKind::Review)
        << kind;
  }
  // An integer with no named member is still accepted, unlike the string Other in the table above,
  // and it gives some kind other than Review.
  const auto odd = Hub().LaunchAgentCommand().Deserialize(R"({"kind":7})");
  EXPECT_NE(odd.Kind(), LaunchKind::Review);
  // Writing uses the name form Review, not the number.
  EXPECT_EQ(platform::json::Serialize(LaunchKind::Review), R"("Review")");
  EXPECT_EQ(Hub().LaunchAgentCommand().Deserialize(R"({"review":null})").Review(), std::nullopt);
  // A partial review object reads with pr_number 0, since absent members get empty values.
  EXPECT_EQ(Hub().LaunchAgentCommand().Deserialize(R"({"review":{"owner":"o"}})").Review()->PrNumber(), 0);
  // Absent and empty lists are written back as read.
  EXPECT_NE(Hub()
                .LaunchAgentCommand()
                .Serialize(Hub().LaunchAgentCommand().Deserialize(R"({"tools":[]})"))
                .find(R"("tools":[])"),
            std::string::npos);
  // An absent tools list stays nullopt and is written as null, while the [] case above writes []
  // again, so the two remain distinct.
  EXPECT_NE(Hub().LaunchAgentCommand().Serialize(empty).find(R"("tools":null)"), std::string::npos);
}

// Reads the same text with both contexts. The hub options match AGENT_ID and Text regardless of
// case, while the default context treats them as unknown members.
TEST(RecordReading, NamesIgnoreLetterCaseForHubOptionsOnly) {
  const char* text = R"({"AGENT_ID":"a","Text":"t","ATTACHMENT_IDS":["x"]})";
  const SendInputCommand hub = Hub().SendInputCommand().Deserialize(text);
  EXPECT_EQ(hub.AgentId(), "a");
  EXPECT_EQ(hub.Text(), "t");
  EXPECT_EQ(hub.AttachmentIds()->size(), 1u);
  const SendInputCommand exact = Ctx().SendInputCommand().Deserialize(text);
  EXPECT_EQ(exact.AgentId(), std::nullopt);
  // camelCase is not one of the names; nested questions follow the hub options too.
  EXPECT_EQ(Hub().CancelEvalCommand().Deserialize(R"({"evalRunId":"e"})").EvalRunId(), std::nullopt);
  // Case-insensitive matching still needs the underscores, which is why evalRunId in the line
  // above does not match.
  EXPECT_EQ(Hub().CancelEvalCommand().Deserialize(R"({"Eval_Run_Id":"e"})").EvalRunId(), "e");
  const auto run = Hub().RunQuestionCommand().Deserialize(
      R"({"QUESTION":{"Category":"c","Id":"i","Text":"t","Prompt":"p"}})");
  // Case-insensitive matching reaches nested records, so the question's Prompt is read; the absent
  // needs_tools and index read as false and 0.
  EXPECT_EQ(run.Question()->Prompt(), "p");
  EXPECT_FALSE(run.Question()->NeedsTools());
  EXPECT_EQ(run.Index(), 0);
  EXPECT_EQ(Hub().FinalizeEvalCommand().Deserialize("{}").Verdicts(), std::nullopt);
  const auto prep = Hub().PrepareEvalCommand().Deserialize(R"({"threshold_bytes":0})");
  // threshold_bytes keeps 0 and null apart: 0 is a value, while null reads as nullopt.
  EXPECT_EQ(prep.ThresholdBytes(), 0);
  EXPECT_EQ(Hub().PrepareEvalCommand().Deserialize(R"({"threshold_bytes":null})").ThresholdBytes(),
            std::nullopt);
}

// The message lists every missing member in declaration order, not only the first. For a nested
// failure it adds a JSON path, such as $[1] for the second element.
TEST(RecordReading, RequiredErrorNamesTheRecordAndEveryMissingMember) {
  const std::string error = ErrorOf([] { Ctx().RepoEntry().Deserialize("{}"); });
  EXPECT_NE(error.find("RepoEntry is missing required members: path, last_used"), std::string::npos) << error;
  const std::string nested = ErrorOf([] {
    Ctx().RepoEntryArray().Deserialize(R"([{"path":"p","last_used":"2024-01-01T00:00:00Z"},{"path":"q"}])");
  });
  EXPECT_NE(nested.find("RepoEntry is missing required members: last_used"), std::string::npos) << nested;
  EXPECT_NE(nested.find("$[1]"), std::string::npos) << nested;
}

// Tests two rules for token files. is_expired is not read back from the file, so a stored value is
// ignored. No read error quotes the token text.
TEST(RecordReading, TokenFilesSkipIsExpiredAndErrorsNeverQuoteTokens) {
  const std::string secret = "eyJ-very-secret";
  const auto tokens = Ctx().StoredTokens().Deserialize(
      R"({"access_token":")" + secret +
      R"(","expires_at":"9999-01-01T00:00:00Z","github_username":"u","is_expired":true})");
  // The expiry is far in the future, so the stored true is not what IsExpired reports.
  EXPECT_FALSE(tokens->IsExpired());
  // Each text fails in a different way: a bad date, a trailing comma, a bare word, missing
  // required members, or a wrong type. Each places the secret where an error message might quote
  // it.
  const std::string bad[] = {
      R"({"access_token":")" + secret + R"(","expires_at":")" + secret + R"(","github_username":"u"})",
      R"({"access_token":")" + secret + R"(",})",
      R"({"access_token":)" + secret + "}",
      R"({"refresh_token":")" + secret + R"("})",
      R"({"access_token":[")" + secret + R"("],"expires_at":"2024-01-01T00:00:00Z","github_username":"u"})",
  };
  for (const auto& text : bad) {
    const std::string error = ErrorOf([&] { Ctx().StoredTokens().Deserialize(text); });
    EXPECT_FALSE(error.empty()) << text;
    // The search is for the word secret, which the secret value contains, so any quoting of the
    // value would be found.
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  }
}

// Accepted forms include Z, a fractional second with an offset, and omitted seconds. Output shows
// seconds and a numeric offset. A space in place of T and a bare number are rejected.
TEST(RecordReading, DateTimesReadFromTheIso8601Forms) {
  const auto entry = [](const std::string& t) {
    return Ctx().RepoEntry().Deserialize(R"({"path":"p","last_used":")" + t + R"("})")->LastUsed();
  };
  EXPECT_EQ(entry("2024-05-01T10:20:30Z").ToIso8601(), "2024-05-01T10:20:30+00:00");
  EXPECT_EQ(entry("2024-05-01T10:20:30.5+02:00").ToIso8601(), "2024-05-01T10:20:30.5+02:00");
  EXPECT_EQ(entry("2024-05-01T10:20Z").ToIso8601(), "2024-05-01T10:20:00+00:00");
  // The zero date text reads back equal to a default DateTimeOffset.
  EXPECT_EQ(entry("0001-01-01T00:00:00+00:00"), DateTimeOffset());
  EXPECT_THROW(entry("2024-05-01 10:20:30Z"), JsonError);
  EXPECT_THROW(Ctx().RepoEntry().Deserialize(R"({"path":"p","last_used":20240501})"), JsonError);
}

// Raw JSON members keep their text exactly: 1.10 keeps its trailing zero, a 30-digit integer and
// 1E400 pass through, and the object's member order b, a is kept.
TEST(RecordReading, RawJsonValuesComeThroughUnchanged) {
  const char* text =
      R"({"behavior":"allow","apply_permissions":[{"type":"addRules","n":1.10,"big":123456789012345678901234567890,"e":1E400}],"updated_input":{"b":2,"a":1}})";
  const PermissionDecision d = Hub().PermissionDecision().Deserialize(text);
  EXPECT_EQ(Hub().PermissionDecision().Serialize(d), text);
  const PermissionDecision none =
      Hub().PermissionDecision().Deserialize(R"({"behavior":"deny","apply_permissions":null})");
  // A null raw member and an absent one both read as no value.
  EXPECT_FALSE(none.ApplyPermissions().has_value());
  EXPECT_FALSE(none.UpdatedInput().has_value());
}

// The helper wraps n arrays inside the object, so 63 arrays give depth 64, which passes, and 64
// arrays give 65, which fails.
TEST(RecordReading, DepthSixtyFourPassesAndSixtyFiveFails) {
  // The record itself is level 1, `updated_input`'s arrays the rest.
  const auto text = [](int arrays) {
    return R"({"updated_input":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  EXPECT_NO_THROW(Hub().PermissionDecision().Deserialize(text(63)));
  EXPECT_THROW(Hub().PermissionDecision().Deserialize(text(64)), JsonError);
  // Unknown members count too, skipped or not.
  EXPECT_THROW(
      Ctx().AgentUnregistered().Deserialize(R"({"x":)" + std::string(64, '[') + std::string(64, ']') + "}"),
      JsonError);
}

// Lists of records may hold null elements, which read as nullopt and are written back as null.
// Explicit null members inside an element are written back in the same order.
TEST(RecordReading, NullElementsOfRecordListsRoundTrip) {
  const char* text =
      R"([{"type":"t","session_id":null,"agent_id":null,"agent_type":null,"content":"c","file_path":null,"timestamp":"2024-01-01T00:00:00+00:00"},null])";
  const auto list = Ctx().ListRecapEntry().Deserialize(text);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_FALSE((*list)[1].has_value());
  EXPECT_EQ(Ctx().ListRecapEntry().Serialize(list), text);
  EXPECT_EQ(Ctx().DiscoveredTenantArray().Deserialize("[]")->size(), 0u);
  // 9007199254740993 is above 2^53, so it reads back exactly only if org_id is read as a 64-bit
  // integer rather than through a double.
  EXPECT_EQ(Ctx().DiscoveredTenantArray().Deserialize(R"([{"org_id":9007199254740993}])")->at(0)->OrgId(),
            9007199254740993);
  // A top-level null for a list reads as nullopt rather than failing.
  EXPECT_EQ(Ctx().RepoEntryArray().Deserialize("null"), std::nullopt);
}

// Read(Write(x)) == x and Write(Read(Write(x))) == Write(x), for a filled record of each family.
template <class T>
void ExpectRoundTrip(const T& value, const MorvantelJsonContext& ctx = Ctx()) {
  // The text is written once with the context's options. For value records Deserialize returns T
  // directly; for the others it returns an optional that must hold a value.
  const std::string text = platform::json::Serialize(value, ctx.GetOptions());
  if constexpr (platform::json::JsonContract<T>::Kind == platform::json::RecordKind::Value) {
    const T back = platform::json::Deserialize<T>(text, ctx.GetOptions());
    EXPECT_EQ(back, value) << text;
    // Rewriting the read value must give the same text, which catches members that read correctly
    // but are written differently.
    EXPECT_EQ(platform::json::Serialize(back), text);
  } else {
    const auto back = platform::json::Deserialize<std::optional<T>>(text, ctx.GetOptions());
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, value) << text;
    EXPECT_EQ(platform::json::Serialize(*back), text);
  }
}

// Builds one filled record per family, with hub commands passed through the case-insensitive
// options. The date has seven fractional digits and a negative offset, so both precision and
// offset must survive the round trip.
TEST(RecordReading, RoundTripsOfEachFamily) {
  const auto t = *DateTimeOffset::TryParseIso8601("2024-05-01T10:20:30.1234567-05:00");
  ExpectRoundTrip(RepoEntry({.Path = "/p", .LastUsed = t}));
  ExpectRoundTrip(StoredTokens({.AccessToken = "a",
                                .RefreshToken = "r",
                                .ExpiresAt = t,
                                .GitHubUsername = "u",
                                .Provider = "GitHubApp",
                                .Auth0Domain = "d",
                                .ClientId = "c"}));
  // These brace lists initialize members in declaration order, so each position matches one member
  // of the record.
  ExpectRoundTrip(Auth0TokenResponse({"a", "r", 3600, "i"}));
  ExpectRoundTrip(TokenExchangeResponse({"a", 60, "u"}));
  ExpectRoundTrip(AuthDiscoveryResponse({"Auth0", "d", "c", "aud", "g", "t", "x"}));
  ExpectRoundTrip(GitHubDeviceCodeResponse({"d", "u", "v", 7}));
  ExpectRoundTrip(ProxyConfigResponse({"g", "x"}));
  ExpectRoundTrip(
      TranscriptBatch({"s", "a", TextList{{"l", std::nullopt}}, Int32List{{1, -2}},
                       RepositoryPayload({"n", "e", "u", "o", "r", "b", 5, "t", "url", "h"}), "codex"}));
  ExpectRoundTrip(GitCacheEntry({"n", "e", "u", "o", "r", t}));
  ExpectRoundTrip(RepoRecapEntry({"s", "slug", "t", t, t, "sum"}));
  ExpectRoundTrip(LaunchAgentCommand({"a", "p", "m", "high", "/r", TextList{{"Read"}}, TextList{{"x"}},
                                      "codex", LaunchKind::Review, ReviewLaunchInfo({"o", "r", 3}), "main"}),
                  Hub());
  ExpectRoundTrip(DaemonConnect(
      {"n", "Linux", TextList{{"/a"}}, 3, TextList{std::in_place}, "i", "1.0", TextList{{"claude"}}}));
  ExpectRoundTrip(PermissionDecision(
      {"allow", platform::json::ParseJson(R"({"x":[0.5]})"), platform::json::ParseJson("[null]")}));
  ExpectRoundTrip(AgentRunStopped({"exited", -1}));
  ExpectRoundTrip(AgentRunStarted({"p", "m", "e", "/r", "/w", "claude"}));
  const EvalQuestionVerdict verdict({"c", "q", 4, "pass", "f", "e", "r", 2});
  ExpectRoundTrip(verdict);
  ExpectRoundTrip(PrepareEvalCommand({"e", "s", "m", true, 100,
                                      RecordList<EvalQuestionDto>{
                                          {EvalQuestionDto({"c", "i", "t", "p", true}), std::nullopt}}}),
                  Hub());
  ExpectRoundTrip(FinalizeEvalCommand({"e", RecordList<EvalQuestionVerdict>{{verdict}}, "m"}), Hub());
  // bytes_saved of five billion checks that the wide counter round-trips, the counterpart of the
  // rejected 32-bit entries value above.
  ExpectRoundTrip(EvalContextResult({"s", TextList{{"s0"}},
                                     RecordList<EvalContextEntry>{{EvalContextEntry({"k", t, "x", "Bash"})}},
                                     EvalContextCompactionSummary({1, 2, 3, 4, 5000000000})}));
  ExpectRoundTrip(FinalizeResult(
      {true, std::nullopt,
       SessionEvalCompletedPayload(
           {"e", "m",
            RecordList<EvalCategoryResult>{
                {EvalCategoryResult({"n", 4, "pass", RecordList<EvalQuestionVerdict>{{verdict}}})}},
            4, "s", EvalRetrospective({"o", TextList{{"a"}}, TextList{{"b"}}, TextList{{"c"}}}),
            RecordList<EvalFactSnapshotPayload>{
                {EvalFactSnapshotPayload({"c", "h", "f", 1, "s", "e", t})}}})}));
  // Nullopt members in the middle must survive too: they are written as null and read back as
  // nullopt.
  ExpectRoundTrip(JudgeFact({"c", std::nullopt, "f", std::nullopt, "s", "e", t}));
  ExpectRoundTrip(EvalQuestionFailed({"e", "s", 1, 2, "c", "q", "why"}));
}

}  // namespace
}  // namespace morvantel::core
