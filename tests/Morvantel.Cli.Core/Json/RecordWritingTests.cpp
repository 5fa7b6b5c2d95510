/*
 * Checks the text the registry writes: one golden compact string per record family, the derived
 * expiry flag on StoredTokens, copy-with-changes of immutable records, masking of secrets in
 * diagnostic text, repair of invalid UTF-8, and the indented layout. Most writes go through the
 * default context, or through free Serialize with default options. At parses an ISO 8601 literal
 * so that expected dates stay readable. The golden strings fix member order, null output and
 * number forms, so any change to a record's members or names shows up here.
 */
#include "Morvantel.Cli.Core/Json/MorvantelJsonContext.h"

#include <gtest/gtest.h>

#include <sstream>

namespace morvantel::core {
namespace {

// Shared default instance. Its options are default-constructed, which the AgentRunStopped case
// checks before writing with free Serialize; otherwise that case writes an empty string and fails.
const MorvantelJsonContext& DefaultContext() {
  return MorvantelJsonContext::Default();
}

// The parse result is dereferenced without a check, so every literal passed in must be valid ISO
// 8601 text.
DateTimeOffset At(const char* iso) {
  return *DateTimeOffset::TryParseIso8601(iso);
}

// One golden compact text per family: members in order, nulls written.
TEST(RecordWriting, GoldenTextOfOneRecordOfEachFamily) {
  // Members not named in the designated initializers take their in-code defaults. This is why
  // StoredTokens writes provider Auth0, an unset discovery provider is written as "", and the
  // device code response gets interval 5. It is also why EvalRetrospective and the aggregate write
  // [] for lists left unset, while an explicit nullopt is written as null.
  const struct {
    // Label streamed when the case fails.
    const char* family;
    // Each text is written when the array is built, so a throw in any writer aborts the whole test
    // rather than a single case.
    std::string written;
    // Compact golden text: members appear in declaration order and null members are written as
    // null. The one exception is vendor, which TranscriptBatch leaves out when it is nullopt but
    // writes when it is an empty string. 64-bit members such as org_id, bytes_saved and
    // retainer_github_id keep values beyond 32 or 53 bits, and kind is written by name.
    const char* expected;
  } cases[] = {
      {"repository list",
       DefaultContext().RepoEntryArray().Serialize(
           RecordList<RepoEntry>{std::vector<std::optional<RepoEntry>>{
               RepoEntry({.Path = "/src/a", .LastUsed = At("2024-05-01T10:20:30Z")}),
               RepoEntry({.Path = "/src/b", .LastUsed = At("2024-05-01T10:20:30.5Z")})}}),
       R"([{"path":"/src/a","last_used":"2024-05-01T10:20:30+00:00"},{"path":"/src/b","last_used":"2024-05-01T10:20:30.5+00:00"}])"},
      {"token: StoredTokens with is_expired",
       DefaultContext().StoredTokens().Serialize(StoredTokens({.AccessToken = "at",
                                                               .RefreshToken = std::nullopt,
                                                               .ExpiresAt = At("2000-01-01T00:00:00Z"),
                                                               .GitHubUsername = "octo",
                                                               .Auth0Domain = "d.example"})),
       R"({"access_token":"at","refresh_token":null,"expires_at":"2000-01-01T00:00:00+00:00","github_username":"octo",)"
       R"("provider":"Auth0","auth0_domain":"d.example","client_id":null,"is_expired":true})"},
      {"token: refresh request",
       DefaultContext().RefreshTokenRequest().Serialize(RefreshTokenRequest({.AccessToken = "x"})),
       R"({"access_token":"x"})"},
      {"token: Auth0TokenResponse built in code",
       DefaultContext().Auth0TokenResponse().Serialize(Auth0TokenResponse({})),
       R"({"access_token":"","refresh_token":null,"expires_in":0,"id_token":null})"},
      {"discovery",
       DefaultContext().AuthDiscoveryResponse().Serialize(AuthDiscoveryResponse({.GithubClientId = "g"})),
       R"({"provider":"","auth0_domain":null,"client_id":null,"audience":null,"github_client_id":"g",)"
       R"("token_exchange_url":null,"github_code_exchange_url":null})"},
      {"sign-in: ProxyConfigResponse",
       DefaultContext().ProxyConfigResponse().Serialize(ProxyConfigResponse({.GitHubCodeExchangeUrl = "u"})),
       R"({"github_client_id":"","github_code_exchange_url":"u"})"},
      {"sign-in: GitHubCodeExchangeRequest",
       DefaultContext().GitHubCodeExchangeRequest().Serialize(
           GitHubCodeExchangeRequest({.Code = "c", .CodeVerifier = "v", .RedirectUri = "r"})),
       R"({"code":"c","code_verifier":"v","redirect_uri":"r"})"},
      {"sign-in: GitHubDeviceCodeResponse built in code",
       DefaultContext().GitHubDeviceCodeResponse().Serialize(GitHubDeviceCodeResponse({})),
       R"({"device_code":"","user_code":"","verification_uri":"","interval":5})"},
      {"sign-in: DiscoveredTenant array",
       DefaultContext().DiscoveredTenantArray().Serialize(
           RecordList<DiscoveredTenant>{std::vector<std::optional<DiscoveredTenant>>{
               DiscoveredTenant({.OrgId = 4294967296, .OrgLogin = "o", .Origin = "https://x"})}}),
       R"([{"org_id":4294967296,"org_login":"o","origin":"https://x"}])"},
      {"payload: TranscriptBatch with vendor null leaves it out",
       platform::json::Serialize(TranscriptBatch({.SessionId = "s", .Lines = TextList{{"a", std::nullopt}}})),
       R"({"session_id":"s","agent_id":null,"lines":["a",null],"line_numbers":null,"repository":null})"},
      {"payload: TranscriptBatch with vendor empty writes it",
       platform::json::Serialize(TranscriptBatch({.SessionId = "s",
                                                  .Lines = TextList{std::in_place},
                                                  .LineNumbers = Int32List{{1, 2}},
                                                  .Repository = RepositoryPayload({.Owner = "o"}),
                                                  .Vendor = ""})),
       R"({"session_id":"s","agent_id":null,"lines":[],"line_numbers":[1,2],"repository":{"user_name":null,"user_email":null,)"
       R"("remote_url":null,"owner":"o","repo_name":null,"branch":null,"pr_number":null,"pr_title":null,"pr_url":null,)"
       R"("pr_head_ref":null},"vendor":""})"},
      {"payload: RepoRecapEntry without end",
       platform::json::Serialize(
           RepoRecapEntry({.SessionId = "s", .StartedAt = At("2024-01-02T03:04:05+01:00")})),
       R"({"session_id":"s","slug":null,"title":null,"started_at":"2024-01-02T03:04:05+01:00","ended_at":null,"summary":null})"},
      {"hub: LaunchAgentCommand",
       platform::json::Serialize(
           LaunchAgentCommand({.AgentId = "a1",
                               .Prompt = "fix it",
                               .Model = "opus",
                               .RepoPath = "/r",
                               .Tools = TextList{std::in_place},
                               .Vendor = "claude",
                               .Kind = LaunchKind::Review,
                               .Review = ReviewLaunchInfo({.Owner = "o", .Repo = "r", .PrNumber = 7})})),
       R"({"agent_id":"a1","prompt":"fix it","model":"opus","effort":null,"repo_path":"/r","tools":[],"attachment_ids":null,)"
       R"("vendor":"claude","kind":"Review","review":{"owner":"o","repo":"r","pr_number":7},"base_ref":null})"},
      {"hub: DaemonConnect",
       platform::json::Serialize(DaemonConnect({.Name = "d",
                                                .Platform = "Linux 6.1 X64",
                                                .RepoPaths = TextList{{"/a"}},
                                                .MaxAgents = 4,
                                                .LiveAgentIds = TextList{std::in_place},
                                                .InstanceId = "0123456789abcdef0123456789abcdef",
                                                .Version = std::nullopt,
                                                .SupportedVendors = TextList{{"claude", "codex"}}})),
       R"({"name":"d","platform":"Linux 6.1 X64","repo_paths":["/a"],"max_agents":4,"live_agent_ids":[],)"
       R"("instance_id":"0123456789abcdef0123456789abcdef","version":null,"supported_vendors":["claude","codex"]})"},
      {"hub: TerminalOutput",
       platform::json::Serialize(TerminalOutput({.AgentId = "a", .Base64Data = "aGk="})),
       R"({"agent_id":"a","base64_data":"aGk="})"},
      {"hub: AgentRunStopped without exit code",
       DefaultContext().GetOptions() == platform::json::JsonSerializerOptions{}
           ? platform::json::Serialize(AgentRunStopped({.Reason = "user"}))
           : "",
       R"({"reason":"user","exit_code":null})"},
      {"hub: PermissionDecision",
       platform::json::Serialize(PermissionDecision(
           {.Behavior = "allow",
            .ApplyPermissions =
                platform::json::ParseJson(R"([{"a":1.10,"b":123456789012345678901234567890}])")})),
       R"({"behavior":"allow","apply_permissions":[{"a":1.10,"b":123456789012345678901234567890}],"updated_input":null})"},
      {"hub: EndAgentSessionResult built without arguments",
       platform::json::Serialize(EndAgentSessionResult({})),
       R"({"generate_whats_done":false,"session_id":null})"},
      {"eval: PrepareResult",
       platform::json::Serialize(PrepareResult(
           {.Success = true, .CanonicalSessionId = "c", .TraceEntries = 3, .BytesSaved = 5000000000})),
       R"({"success":true,"error":null,"canonical_session_id":"c","trace_entries":3,"trace_chars":0,"tool_results_total":0,)"
       R"("tool_results_truncated":0,"bytes_saved":5000000000})"},
      {"eval: QuestionResult without verdict",
       platform::json::Serialize(QuestionResult({.Error = "verdict null"})),
       R"({"success":false,"verdict":null,"error":"verdict null","input_tokens":0,"output_tokens":0})"},
      {"eval: retrospective events write session_id first",
       platform::json::Serialize(
           EvalRetrospectiveFailed({.SessionId = "s", .EvalRunId = "e", .Reason = "r"})),
       R"({"session_id":"s","eval_run_id":"e","reason":"r"})"},
      {"eval: EvalQuestionCompleted",
       platform::json::Serialize(EvalQuestionCompleted({"e", "s", 1, 2, "c", "q", 4, "pass"})),
       R"({"eval_run_id":"e","session_id":"s","index":1,"total":2,"category":"c","question_id":"q","score":4,"verdict":"pass"})"},
      {"eval: EvalQuestionVerdict without tools_used",
       DefaultContext().EvalQuestionVerdict().Serialize(EvalQuestionVerdict(
           {.Category = "c", .QuestionId = "q", .Score = 5, .Verdict = "pass", .Finding = "f"})),
       R"({"category":"c","question_id":"q","score":5,"verdict":"pass","finding":"f","evidence":null,"recommendation":null,"tools_used":null})"},
      {"eval: EvalRetrospective is written under overall",
       DefaultContext().EvalRetrospective().Serialize(
           EvalRetrospective({.OverallSummary = "ok", .Issues = std::nullopt})),
       R"({"overall":"ok","strengths":[],"issues":null,"suggestions":[]})"},
      {"eval: aggregate with a null retrospective",
       DefaultContext().SessionEvalCompletedPayload().Serialize(SessionEvalCompletedPayload(
           {.EvalRunId = "e",
            .JudgeModel = "m",
            .Categories = RecordList<EvalCategoryResult>{std::vector<std::optional<EvalCategoryResult>>{
                EvalCategoryResult({.Name = "n", .Score = 3, .Verdict = "warn"})}},
            .OverallScore = 3,
            .Summary = "s"})),
       R"({"eval_run_id":"e","judge_model":"m","categories":[{"name":"n","score":3,"verdict":"warn","questions":[]}],)"
       R"("overall_score":3,"summary":"s","retrospective":null,"facts_used":[]})"},
      {"eval: JudgeFactPayload",
       DefaultContext().JudgeFactPayload().Serialize(JudgeFactPayload({"c", "f", "e"})),
       R"({"category":"c","fact":"f","source_eval_run_id":"e"})"},
      {"eval: JudgeFact",
       platform::json::Serialize(JudgeFact({.Category = "c",
                                            .Fact = "f",
                                            .RetainerGitHubId = 9007199254740993,
                                            .RetainedAt = At("2024-05-01T00:00:00Z")})),
       R"({"category":"c","fact_hash":null,"fact":"f","retainer_github_id":9007199254740993,"source_session_id":null,)"
       R"("source_eval_run_id":null,"retained_at":"2024-05-01T00:00:00+00:00"})"},
  };
  // Every case is compared, and the label names any mismatch.
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.family;
}

// IsExpiredAt treats a token as expired from 30 seconds before its expiry: 31 seconds before gives
// false, and 30 before gives true. The comparison is by instant, so 13:59:30+02:00, which is
// 11:59:30Z, also counts as expired.
TEST(RecordWriting, StoredTokensIsExpiredUsesTheThirtySecondMargin) {
  const DateTimeOffset expiry = At("2024-05-01T12:00:00Z");
  const StoredTokens t({.AccessToken = "a", .ExpiresAt = expiry, .GitHubUsername = "u"});
  EXPECT_FALSE(t.IsExpiredAt(expiry.AddSeconds(-31)));
  EXPECT_TRUE(t.IsExpiredAt(expiry.AddSeconds(-30)));
  EXPECT_TRUE(t.IsExpiredAt(At("2024-05-01T13:59:30+02:00")));  // the offset does not matter
  const StoredTokens far(
      {.AccessToken = "a", .ExpiresAt = At("9999-01-01T00:00:00Z"), .GitHubUsername = "u"});
  // The far-future expiry is written as is_expired false, and is_expired is the last member.
  EXPECT_NE(DefaultContext().StoredTokens().Serialize(far).find(R"("is_expired":false})"), std::string::npos);
  // Built with no values, the expiry is the zero date.
  EXPECT_TRUE(StoredTokens({}).IsExpired());  // the zero expiry is long past
}

// Records have no setters. ToValues copies the members out, the copy is changed, and a new record
// is built from it, leaving the original untouched. Equality compares members, so the renewed
// token differs from the old one and equals a rebuild from its own values.
TEST(RecordWriting, RecordsAreImmutableValuesCopiedWithChanges) {
  const StoredTokens old(
      {.AccessToken = "old", .ExpiresAt = At("2024-01-01T00:00:00Z"), .GitHubUsername = "u"});
  auto values = old.ToValues();
  values.AccessToken = "new";
  const StoredTokens renewed(std::move(values));
  EXPECT_EQ(old.AccessToken(), "old");
  EXPECT_EQ(renewed.AccessToken(), "new");
  EXPECT_EQ(renewed.GitHubUsername(), "u");
  EXPECT_NE(old, renewed);
  EXPECT_EQ(renewed, StoredTokens(renewed.ToValues()));
  // Date-times compare as instants in record equality.
  EXPECT_EQ(RepoEntry({.Path = "p", .LastUsed = At("2024-01-01T02:00:00+02:00")}),
            RepoEntry({.Path = "p", .LastUsed = At("2024-01-01T00:00:00Z")}));
}

// ToDiagnosticString replaces token and code members with *** for each of these eight
// credential-carrying records. Members that are not secret, such as a username, stay readable.
TEST(RecordWriting, DiagnosticTextNeverShowsSecrets) {
  const std::string secret = "s3cr3t";
  const std::string texts[] = {
      ToDiagnosticString(
          StoredTokens({.AccessToken = secret, .RefreshToken = secret, .GitHubUsername = "octo"})),
      ToDiagnosticString(
          Auth0TokenResponse({.AccessToken = secret, .RefreshToken = secret, .IdToken = secret})),
      ToDiagnosticString(TokenExchangeResponse({.AccessToken = secret, .Username = "u"})),
      ToDiagnosticString(RefreshTokenRequest({.AccessToken = secret})),
      ToDiagnosticString(
          GitHubCodeExchangeRequest({.Code = secret, .CodeVerifier = secret, .RedirectUri = "r"})),
      ToDiagnosticString(TokenExchangeRequest({.GithubAccessToken = secret})),
      ToDiagnosticString(GitHubDeviceCodeResponse({.DeviceCode = secret, .UserCode = secret})),
      ToDiagnosticString(GitHubTokenResponse({.AccessToken = secret})),
  };
  for (const auto& t : texts) {
    EXPECT_EQ(t.find(secret), std::string::npos) << t;
    EXPECT_NE(t.find("***"), std::string::npos) << t;
  }
  // Stream output uses the same masked form: it starts with the record name, then lists members in
  // declaration order. An unset refresh token prints as null, and the unset provider prints as
  // Auth0.
  std::ostringstream os;
  os << StoredTokens({.AccessToken = secret, .GitHubUsername = "octo"});
  EXPECT_EQ(os.str().find(secret), std::string::npos);
  EXPECT_EQ(
      os.str().rfind(
          "StoredTokens { AccessToken = ***, RefreshToken = null, ExpiresAt = 0001-01-01T00:00:00+00:00, "
          "GitHubUsername = octo, Provider = Auth0, ",
          0),
      0u)
      << os.str();
  // Records without secrets print plain values, with the enumeration shown by name.
  std::ostringstream launch;
  launch << LaunchAgentCommand({.AgentId = "a", .Kind = LaunchKind::Review});
  EXPECT_NE(launch.str().find("AgentId = a"), std::string::npos);
  EXPECT_NE(launch.str().find("Kind = Review"), std::string::npos);
}

// Invalid bytes in text are replaced when writing, each by the same three-byte sequence, so the
// output is valid UTF-8 and reads back without an error.
TEST(RecordWriting, InvalidUtf8InTextIsRepairedNotFatal) {
  const std::string written =
      platform::json::Serialize(LaunchFailed({.AgentId = "a", .Reason = std::string("bad \xFF\xFE path")}));
  EXPECT_EQ(written, "{\"agent_id\":\"a\",\"reason\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD path\"}");
  EXPECT_NO_THROW(platform::json::Deserialize<LaunchFailed>(written));
}

// A separate context with Indented layout uses two-space indentation and a space after each colon,
// neither of which the default compact form has.
TEST(RecordWriting, IndentedLayoutForFilesOfOtherPrograms) {
  const MorvantelJsonContext indented(
      platform::json::JsonSerializerOptions{.Layout = platform::json::JsonLayout::Indented});
  // An exit_code of 0 is written as 0, not left out or written as null.
  EXPECT_EQ(indented.AgentRunStopped().Serialize(AgentRunStopped({.Reason = "exited", .ExitCode = 0})),
            "{\n  \"reason\": \"exited\",\n  \"exit_code\": 0\n}");
}

}  // namespace
}  // namespace morvantel::core
