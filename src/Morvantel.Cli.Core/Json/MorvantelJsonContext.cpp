#include "Morvantel.Cli.Core/Json/MorvantelJsonContext.h"

#include <algorithm>
#include <array>
#include <set>

namespace morvantel::core {
namespace {

using platform::json::JsonTypeCategory;
using platform::json::JsonTypeEntry;
using platform::json::SerializeErased;

template <class T>
JsonTypeEntry Entry(std::string_view name, JsonTypeCategory category) {
  return JsonTypeEntry{name, std::type_index(typeid(T)), category, &SerializeErased<T>};
}

const std::array<JsonTypeEntry, 93>& Table() {
  static const std::array<JsonTypeEntry, 93> table = {
      Entry<std::optional<core::RepoEntry>>("RepoEntry", JsonTypeCategory::Record),
      Entry<std::optional<core::StoredTokens>>("StoredTokens", JsonTypeCategory::Record),
      Entry<std::optional<core::Auth0TokenResponse>>("Auth0TokenResponse", JsonTypeCategory::Record),
      Entry<std::optional<core::TokenExchangeResponse>>("TokenExchangeResponse", JsonTypeCategory::Record),
      Entry<std::optional<core::RefreshTokenRequest>>("RefreshTokenRequest", JsonTypeCategory::Record),
      Entry<std::optional<core::AuthDiscoveryResponse>>("AuthDiscoveryResponse", JsonTypeCategory::Record),
      Entry<std::optional<core::GitHubCodeExchangeRequest>>("GitHubCodeExchangeRequest",
                                                            JsonTypeCategory::Record),
      Entry<std::optional<core::TokenExchangeRequest>>("TokenExchangeRequest", JsonTypeCategory::Record),
      Entry<std::optional<core::AuthErrorResponse>>("AuthErrorResponse", JsonTypeCategory::Record),
      Entry<std::optional<core::GitHubDeviceCodeResponse>>("GitHubDeviceCodeResponse",
                                                           JsonTypeCategory::Record),
      Entry<std::optional<core::GitHubTokenResponse>>("GitHubTokenResponse", JsonTypeCategory::Record),
      Entry<std::optional<core::Auth0IdTokenClaims>>("Auth0IdTokenClaims", JsonTypeCategory::Record),
      Entry<std::optional<core::ProxyConfigResponse>>("ProxyConfigResponse", JsonTypeCategory::Record),
      Entry<std::optional<core::DiscoveredTenant>>("DiscoveredTenant", JsonTypeCategory::Record),
      Entry<std::optional<core::RepositoryPayload>>("RepositoryPayload", JsonTypeCategory::Record),
      Entry<std::optional<core::TranscriptBatch>>("TranscriptBatch", JsonTypeCategory::Record),
      Entry<std::optional<core::GitCacheEntry>>("GitCacheEntry", JsonTypeCategory::Record),
      Entry<std::optional<core::SessionTitlePayload>>("SessionTitlePayload", JsonTypeCategory::Record),
      Entry<std::optional<core::WhatsDonePayload>>("WhatsDonePayload", JsonTypeCategory::Record),
      Entry<std::optional<core::ErrorEntry>>("ErrorEntry", JsonTypeCategory::Record),
      Entry<std::optional<core::RecapEntry>>("RecapEntry", JsonTypeCategory::Record),
      Entry<std::optional<core::RepoRecapEntry>>("RepoRecapEntry", JsonTypeCategory::Record),
      Entry<core::ReviewLaunchInfo>("ReviewLaunchInfo", JsonTypeCategory::Record),
      Entry<core::LaunchAgentCommand>("LaunchAgentCommand", JsonTypeCategory::Record),
      Entry<core::SendInputCommand>("SendInputCommand", JsonTypeCategory::Record),
      Entry<core::ResizeTerminalCommand>("ResizeTerminalCommand", JsonTypeCategory::Record),
      Entry<core::FindRepoForRemoteRequest>("FindRepoForRemoteRequest", JsonTypeCategory::Record),
      Entry<core::PermissionDecision>("PermissionDecision", JsonTypeCategory::Record),
      Entry<core::DaemonConnect>("DaemonConnect", JsonTypeCategory::Record),
      Entry<core::AgentRegistered>("AgentRegistered", JsonTypeCategory::Record),
      Entry<core::AgentStatusChanged>("AgentStatusChanged", JsonTypeCategory::Record),
      Entry<core::AgentUnregistered>("AgentUnregistered", JsonTypeCategory::Record),
      Entry<core::LaunchFailed>("LaunchFailed", JsonTypeCategory::Record),
      Entry<core::TerminalOutput>("TerminalOutput", JsonTypeCategory::Record),
      Entry<std::optional<core::AgentRunStarted>>("AgentRunStarted", JsonTypeCategory::Record),
      Entry<std::optional<core::AgentRunStopped>>("AgentRunStopped", JsonTypeCategory::Record),
      Entry<std::optional<core::AgentRunHeartbeat>>("AgentRunHeartbeat", JsonTypeCategory::Record),
      Entry<std::optional<core::EndAgentSessionResult>>("EndAgentSessionResult", JsonTypeCategory::Record),
      Entry<std::optional<core::EvalContextEntry>>("EvalContextEntry", JsonTypeCategory::Record),
      Entry<std::optional<core::EvalContextCompactionSummary>>("EvalContextCompactionSummary",
                                                               JsonTypeCategory::Record),
      Entry<std::optional<core::EvalContextResult>>("EvalContextResult", JsonTypeCategory::Record),
      Entry<std::optional<core::EvalQuestionDto>>("EvalQuestionDto", JsonTypeCategory::Record),
      Entry<std::optional<core::JudgeFactPayload>>("JudgeFactPayload", JsonTypeCategory::Record),
      Entry<std::optional<core::JudgeFact>>("JudgeFact", JsonTypeCategory::Record),
      Entry<std::optional<core::EvalFactSnapshotPayload>>("EvalFactSnapshotPayload",
                                                          JsonTypeCategory::Record),
      Entry<std::optional<core::EvalQuestionVerdict>>("EvalQuestionVerdict", JsonTypeCategory::Record),
      Entry<std::optional<core::EvalCategoryResult>>("EvalCategoryResult", JsonTypeCategory::Record),
      Entry<std::optional<core::EvalRetrospective>>("EvalRetrospective", JsonTypeCategory::Record),
      Entry<std::optional<core::SessionEvalCompletedPayload>>("SessionEvalCompletedPayload",
                                                              JsonTypeCategory::Record),
      Entry<core::PrepareEvalCommand>("PrepareEvalCommand", JsonTypeCategory::Record),
      Entry<core::RunQuestionCommand>("RunQuestionCommand", JsonTypeCategory::Record),
      Entry<core::FinalizeEvalCommand>("FinalizeEvalCommand", JsonTypeCategory::Record),
      Entry<core::CancelEvalCommand>("CancelEvalCommand", JsonTypeCategory::Record),
      Entry<core::PrepareResult>("PrepareResult", JsonTypeCategory::Record),
      Entry<core::QuestionResult>("QuestionResult", JsonTypeCategory::Record),
      Entry<core::FinalizeResult>("FinalizeResult", JsonTypeCategory::Record),
      Entry<core::EvalStarted>("EvalStarted", JsonTypeCategory::Record),
      Entry<core::EvalQuestionStarted>("EvalQuestionStarted", JsonTypeCategory::Record),
      Entry<core::EvalQuestionCompleted>("EvalQuestionCompleted", JsonTypeCategory::Record),
      Entry<core::EvalQuestionFailed>("EvalQuestionFailed", JsonTypeCategory::Record),
      Entry<core::EvalFinished>("EvalFinished", JsonTypeCategory::Record),
      Entry<core::EvalFailed>("EvalFailed", JsonTypeCategory::Record),
      Entry<core::EvalRetrospectiveStarted>("EvalRetrospectiveStarted", JsonTypeCategory::Record),
      Entry<core::EvalRetrospectiveCompleted>("EvalRetrospectiveCompleted", JsonTypeCategory::Record),
      Entry<core::EvalRetrospectiveFailed>("EvalRetrospectiveFailed", JsonTypeCategory::Record),
      Entry<core::LaunchKind>("LaunchKind", JsonTypeCategory::Enumeration),
      Entry<core::RecordList<core::DiscoveredTenant>>("DiscoveredTenantArray", JsonTypeCategory::Collection),
      Entry<core::RecordList<core::ErrorEntry>>("ListErrorEntry", JsonTypeCategory::Collection),
      Entry<core::RecordList<core::RecapEntry>>("ListRecapEntry", JsonTypeCategory::Collection),
      Entry<core::RecordList<core::RepoRecapEntry>>("ListRepoRecapEntry", JsonTypeCategory::Collection),
      Entry<core::RecordList<core::RepoEntry>>("RepoEntryArray", JsonTypeCategory::Collection),
      Entry<core::RecordList<core::EvalQuestionDto>>("EvalQuestionDtoArray", JsonTypeCategory::Collection),
      Entry<core::RecordList<core::EvalQuestionDto>>("IReadOnlyListEvalQuestionDto",
                                                     JsonTypeCategory::Collection),
      Entry<core::RecordList<core::EvalQuestionVerdict>>("IReadOnlyListEvalQuestionVerdict",
                                                         JsonTypeCategory::Collection),
      Entry<core::RecordList<core::EvalCategoryResult>>("ListEvalCategoryResult",
                                                        JsonTypeCategory::Collection),
      Entry<core::RecordList<core::EvalContextEntry>>("ListEvalContextEntry", JsonTypeCategory::Collection),
      Entry<core::RecordList<core::EvalFactSnapshotPayload>>("ListEvalFactSnapshotPayload",
                                                             JsonTypeCategory::Collection),
      Entry<core::RecordList<core::EvalQuestionVerdict>>("ListEvalQuestionVerdict",
                                                         JsonTypeCategory::Collection),
      Entry<core::RecordList<core::JudgeFact>>("ListJudgeFact", JsonTypeCategory::Collection),
      Entry<std::optional<core::ReviewLaunchInfo>>("NullableReviewLaunchInfo", JsonTypeCategory::Optional),
      Entry<bool>("Boolean", JsonTypeCategory::ValueKind),
      Entry<std::int32_t>("Int32", JsonTypeCategory::ValueKind),
      Entry<std::optional<std::int32_t>>("NullableInt32", JsonTypeCategory::ValueKind),
      Entry<core::Int32List>("Int32Array", JsonTypeCategory::ValueKind),
      Entry<std::int64_t>("Int64", JsonTypeCategory::ValueKind),
      Entry<std::optional<std::int64_t>>("NullableInt64", JsonTypeCategory::ValueKind),
      Entry<core::Text>("String", JsonTypeCategory::ValueKind),
      Entry<core::TextList>("StringArray", JsonTypeCategory::ValueKind),
      Entry<core::TextList>("ListString", JsonTypeCategory::ValueKind),
      Entry<core::DateTimeOffset>("DateTimeOffset", JsonTypeCategory::ValueKind),
      Entry<std::optional<core::DateTimeOffset>>("NullableDateTimeOffset", JsonTypeCategory::ValueKind),
      Entry<core::JsonValue>("JsonElement", JsonTypeCategory::ValueKind),
      Entry<std::optional<core::JsonValue>>("NullableJsonElement", JsonTypeCategory::ValueKind),
  };
  return table;
}

template <class... Records>
void CollectNames(std::set<std::string_view>& names) {
  ((names.insert(platform::json::JsonMemberNames<Records>().begin(),
                 platform::json::JsonMemberNames<Records>().end())),
   ...);
}

}  // namespace

const MorvantelJsonContext& MorvantelJsonContext::Default() {
  static const MorvantelJsonContext instance{Options{}};
  return instance;
}

std::span<const JsonTypeEntry> MorvantelJsonContext::Types() {
  return Table();
}

const JsonTypeEntry* MorvantelJsonContext::GetTypeInfo(std::type_index type) noexcept {
  for (const JsonTypeEntry& e : Table()) {
    if (e.Type == type) return &e;
  }
  return nullptr;
}

std::vector<std::string_view> MorvantelJsonContext::MemberNames() {
  std::set<std::string_view> names;
  CollectNames<
      core::RepoEntry, core::StoredTokens, core::Auth0TokenResponse, core::TokenExchangeResponse,
      core::RefreshTokenRequest, core::AuthDiscoveryResponse, core::GitHubCodeExchangeRequest,
      core::TokenExchangeRequest, core::AuthErrorResponse, core::GitHubDeviceCodeResponse,
      core::GitHubTokenResponse, core::Auth0IdTokenClaims, core::ProxyConfigResponse, core::DiscoveredTenant,
      core::RepositoryPayload, core::TranscriptBatch, core::GitCacheEntry, core::SessionTitlePayload,
      core::WhatsDonePayload, core::ErrorEntry, core::RecapEntry, core::RepoRecapEntry,
      core::ReviewLaunchInfo, core::LaunchAgentCommand, core::SendInputCommand, core::ResizeTerminalCommand,
      core::FindRepoForRemoteRequest, core::PermissionDecision, core::DaemonConnect, core::AgentRegistered,
      core::AgentStatusChanged, core::AgentUnregistered, core::LaunchFailed, core::TerminalOutput,
      core::AgentRunStarted, core::AgentRunStopped, core::AgentRunHeartbeat, core::EndAgentSessionResult,
      core::EvalContextEntry, core::EvalContextCompactionSummary, core::EvalContextResult,
      core::EvalQuestionDto, core::JudgeFactPayload, core::JudgeFact, core::EvalFactSnapshotPayload,
      core::EvalQuestionVerdict, core::EvalCategoryResult, core::EvalRetrospective,
      core::SessionEvalCompletedPayload, core::PrepareEvalCommand, core::RunQuestionCommand,
      core::FinalizeEvalCommand, core::CancelEvalCommand, core::PrepareResult, core::QuestionResult,
      core::FinalizeResult, core::EvalStarted, core::EvalQuestionStarted, core::EvalQuestionCompleted,
      core::EvalQuestionFailed, core::EvalFinished, core::EvalFailed, core::EvalRetrospectiveStarted,
      core::EvalRetrospectiveCompleted, core::EvalRetrospectiveFailed>(names);
  return std::vector<std::string_view>(names.begin(), names.end());
}

}  // namespace morvantel::core
