/*
 * Checks the metadata the JSON registry derives: the member names across its records, the six
 * names that override the snake-case rule, the count and category of its registered types, lookup
 * by typeid, and the shared default instance. The name test parses one comma-separated constant
 * into a set and compares it with the derived names. Adding or renaming a member therefore needs
 * both the record and the constant changed. Lookups are static calls that need no instance. The
 * last test checks that Default returns one object whose typed accessors share its options.
 */
#include "Morvantel.Cli.Core/Json/MorvantelJsonContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::core {
namespace {

using platform::JsonError;
using platform::json::JsonTypeCategory;

// Every member name of every registered record, as it must appear in JSON.
constexpr std::string_view kExpectedJsonNames =
    "access_token, agent_id, agent_type, aggregate, apply_permissions, attachment_ids, audience, "
    "auth0_domain, base64_data, base_ref, behavior, branch, bytes_saved, cache_read_tokens, "
    "cache_write_tokens, cached_at, candidate_paths, canonical_session_id, categories, category, chain, "
    "client_id, code, code_verifier, cols, compaction, content, device_code, effort, ended_at, entries, "
    "error, eval_run_id, event_number, evidence, exit_code, expires_at, expires_in, fact, fact_hash, "
    "facts_used, file_path, finding, generate_whats_done, github_access_token, github_client_id, "
    "github_code_exchange_url, github_username, id, id_token, index, input_tokens, instance_id, interval, "
    "is_expired, issues, judge_model, kind, last_used, line_numbers, lines, live_agent_ids, max_agents, "
    "model, name, needs_tools, nickname, org_id, org_login, origin, output_tokens, overall, overall_score, "
    "owner, path, platform, pr_head_ref, pr_number, pr_title, pr_url, prompt, provider, question, "
    "question_id, questions, reason, recommendation, redirect_uri, refresh_token, remote_url, repo, "
    "repo_name, repo_path, repo_paths, repository, retainer_github_id, retained_at, retrospective, review, "
    "rows, score, session_chain, session_id, session_slug, slug, source_eval_run_id, source_session_id, "
    "started_at, status, strengths, success, suggestions, summary, supported_vendors, text, threshold_bytes, "
    "timestamp, title, token_exchange_url, tool, tool_name, tool_results_total, tool_results_truncated, "
    "tools, tools_used, total, total_questions, trace, trace_chars, trace_entries, type, updated_input, "
    "user_code, user_email, user_name, username, vendor, verdict, verdicts, verification_uri, version, "
    "worktree_path";

// Splits the constant on the two-character separator ", ". When no separator remains, find gives
// npos, substr(0, npos) takes the whole tail, and rest is set empty to end the loop. Set insertion
// drops duplicates, so a doubled name would lower the count below 142.
std::set<std::string_view> ExpectedJsonNames() {
  std::set<std::string_view> names;
  std::string_view rest = kExpectedJsonNames;
  while (!rest.empty()) {
    const auto comma = rest.find(", ");
    names.insert(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
  return names;
}

TEST(MorvantelJsonContext, TheDerivedNamesAreExactlyTheExpectedJsonNames) {
  const auto expected = ExpectedJsonNames();
  // Guards the constant itself: a dropped or doubled name changes its size, and ASSERT stops the
  // test before the set comparison.
  ASSERT_EQ(expected.size(), 142u);
  const auto derived = MorvantelJsonContext::MemberNames();
  EXPECT_EQ(derived.size(), 142u);
  EXPECT_EQ(std::set<std::string_view>(derived.begin(), derived.end()), expected);
}

TEST(MorvantelJsonContext, SixFixedNamesDifferFromTheRule) {
  // The indexes are member positions within each record, so reordering a record's members moves
  // these names.
  EXPECT_EQ(platform::json::JsonMemberNames<StoredTokens>()[3], "github_username");
  EXPECT_EQ(platform::json::JsonMemberNames<ProxyConfigResponse>()[0], "github_client_id");
  EXPECT_EQ(platform::json::JsonMemberNames<ProxyConfigResponse>()[1], "github_code_exchange_url");
  EXPECT_EQ(platform::json::JsonMemberNames<JudgeFact>()[3], "retainer_github_id");
  EXPECT_EQ(platform::json::JsonMemberNames<EvalFactSnapshotPayload>()[3], "retainer_github_id");
  EXPECT_EQ(platform::json::JsonMemberNames<EvalRetrospective>()[0], "overall");
  // Without the fixed names the rule gives these.
  EXPECT_EQ(platform::json::SnakeCaseLower("GitHubUsername"), "git_hub_username");
  EXPECT_EQ(platform::json::SnakeCaseLower("OverallSummary"), "overall_summary");
}

TEST(MorvantelJsonContext, ListsNinetyThreeTypes) {
  const auto types = MorvantelJsonContext::Types();
  ASSERT_EQ(types.size(), 93u);
  std::map<JsonTypeCategory, int> counts;
  std::set<std::string_view> names;
  for (const auto& t : types) {
    ++counts[t.Category];
    names.insert(t.Name);
  }
  EXPECT_EQ(names.size(), 93u);
  // The five counts sum to 93 (65 + 1 + 13 + 1 + 13), so every listed type falls into one of these
  // categories.
  EXPECT_EQ(counts[JsonTypeCategory::Record], 65);
  EXPECT_EQ(counts[JsonTypeCategory::Enumeration], 1);
  EXPECT_EQ(counts[JsonTypeCategory::Collection], 13);
  EXPECT_EQ(counts[JsonTypeCategory::Optional], 1);
  EXPECT_EQ(counts[JsonTypeCategory::ValueKind], 13);
}

TEST(MorvantelJsonContext, LooksTypesUpAndAnswersNothingForOthers) {
  // Lookup is by exact typeid. The optional wrapper is the registered key, so asking for plain
  // RepoEntry below gives null, while this entry reports the inner record's name.
  const auto* entry = MorvantelJsonContext::GetTypeInfo(typeid(std::optional<RepoEntry>));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Name, "RepoEntry");
  const std::optional<RepoEntry> value = RepoEntry({.Path = "/r", .LastUsed = DateTimeOffset()});
  // SerializeErased takes an untyped pointer that must point at the registered type, here the
  // optional. A default DateTimeOffset is written as year one with a zero offset.
  EXPECT_EQ(entry->SerializeErased(&value, MorvantelJsonContext::Default().GetOptions()),
            R"({"path":"/r","last_used":"0001-01-01T00:00:00+00:00"})");
  EXPECT_EQ(MorvantelJsonContext::GetTypeInfo(typeid(LaunchAgentCommand))->Name, "LaunchAgentCommand");
  EXPECT_EQ(MorvantelJsonContext::GetTypeInfo(typeid(double)), nullptr);
  EXPECT_EQ(MorvantelJsonContext::GetTypeInfo(typeid(RepoEntry)), nullptr);  // registered as optional
  // IsRegistered is constexpr, so these checks are made at compile time and a missing registration
  // breaks the build rather than a test run.
  static_assert(MorvantelJsonContext::IsRegistered<TerminalOutput>());
  static_assert(MorvantelJsonContext::IsRegistered<std::optional<StoredTokens>>());
  static_assert(!MorvantelJsonContext::IsRegistered<std::string>());
}

TEST(MorvantelJsonContext, DefaultIsOneInstanceWithTheRegistrysOwnOptions) {
  const auto& a = MorvantelJsonContext::Default();
  EXPECT_EQ(&a, &MorvantelJsonContext::Default());
  // The default instance holds default-constructed options. The StoredTokens accessor returns a
  // reference to those same options, as the address comparison shows.
  EXPECT_EQ(a.GetOptions(), platform::json::JsonSerializerOptions{});
  EXPECT_EQ(a.RepoEntryArray().Name(), "RepoEntryArray");
  EXPECT_EQ(&a.StoredTokens().Options(), &a.GetOptions());
}

}  // namespace
}  // namespace morvantel::core
