#pragma once
// `MorvantelJsonContext`: the one registry of JSON contracts for every record the system writes or reads
// outside the profiles file. What it promises:
// - It lists 93 types, fixed at build time: 65 records, the enumeration `LaunchKind`, 13 collections of
//   records, the optional `ReviewLaunchInfo` and 13 value kinds. Each has an accessor named after it
//   (`RepoEntry()`, `StoredTokens()`, `RepoEntryArray()`, ...) that gives its contract bound to this
//   instance's options. Reference records are registered as std::optional<T>: null is one of their values.
// - `Default()` is the shared instance, created on first use and never replaced; its options are the
//   registry's own: names matched exactly, compact output, depth 64. The hub link makes its own instance
//   with `NameMatching::IgnoreCase` (the registry's contracts bound to the hub options); an instance must
//   outlive the contracts taken from it.
// - Every JSON member name (142 of them) is computed once, when the program is built, by the naming rule
//   or the six fixed names; `MemberNames()` lists them.
// - Several registered types share one C++ type (the array and list forms of a collection, text array
//   and text list); a lookup by C++ type (`GetTypeInfo`) answers the first of them.
// Immutable; every thread may use it at once.

#include <span>
#include <string_view>
#include <typeindex>
#include <vector>

#include "Morvantel.Cli.Core/Records/AuthDiscoveryRecords.h"
#include "Morvantel.Cli.Core/Records/EvalCommandRecords.h"
#include "Morvantel.Cli.Core/Records/EvalContextRecords.h"
#include "Morvantel.Cli.Core/Records/EvalResultRecords.h"
#include "Morvantel.Cli.Core/Records/EvalVerdictRecords.h"
#include "Morvantel.Cli.Core/Records/HubRecords.h"
#include "Morvantel.Cli.Core/Records/RepoRecords.h"
#include "Morvantel.Cli.Core/Records/SessionPayloadRecords.h"
#include "Morvantel.Cli.Core/Records/SignInRecords.h"
#include "Morvantel.Cli.Core/Records/TokenRecords.h"
#include "Morvantel.Platform/Json/JsonTypeInfo.h"

namespace morvantel::core {

class MorvantelJsonContext {
 public:
  template <class T>
  using TypeInfo = platform::json::JsonTypeInfo<T>;
  using Options = platform::json::JsonSerializerOptions;

  // The shared instance with the registry's own options.
  static const MorvantelJsonContext& Default();

  // An instance bound to other options (the hub link's).
  explicit MorvantelJsonContext(Options options) noexcept : options_(options) {}
  MorvantelJsonContext(const MorvantelJsonContext&) = delete;
  MorvantelJsonContext& operator=(const MorvantelJsonContext&) = delete;

  const Options& GetOptions() const noexcept { return options_; }

  // The registered types with their names, in registration order.
  static std::span<const platform::json::JsonTypeEntry> Types();
  // The entry of a registered C++ type, or nullptr for a type the registry does not list.
  static const platform::json::JsonTypeEntry* GetTypeInfo(std::type_index type) noexcept;
  // Whether the C++ type is one of the registered ones (known when the program is built).
  template <class T>
  static constexpr bool IsRegistered();
  // Every distinct JSON member name of the registry's records, sorted.
  static std::vector<std::string_view> MemberNames();

  TypeInfo<std::optional<core::RepoEntry>> RepoEntry() const noexcept { return {"RepoEntry", options_}; }
  TypeInfo<std::optional<core::StoredTokens>> StoredTokens() const noexcept {
    return {"StoredTokens", options_};
  }
  TypeInfo<std::optional<core::Auth0TokenResponse>> Auth0TokenResponse() const noexcept {
    return {"Auth0TokenResponse", options_};
  }
  TypeInfo<std::optional<core::TokenExchangeResponse>> TokenExchangeResponse() const noexcept {
    return {"TokenExchangeResponse", options_};
  }
  TypeInfo<std::optional<core::RefreshTokenRequest>> RefreshTokenRequest() const noexcept {
    return {"RefreshTokenRequest", options_};
  }
  TypeInfo<std::optional<core::AuthDiscoveryResponse>> AuthDiscoveryResponse() const noexcept {
    return {"AuthDiscoveryResponse", options_};
  }
  TypeInfo<std::optional<core::GitHubCodeExchangeRequest>> GitHubCodeExchangeRequest() const noexcept {
    return {"GitHubCodeExchangeRequest", options_};
  }
  TypeInfo<std::optional<core::TokenExchangeRequest>> TokenExchangeRequest() const noexcept {
    return {"TokenExchangeRequest", options_};
  }
  TypeInfo<std::optional<core::AuthErrorResponse>> AuthErrorResponse() const noexcept {
    return {"AuthErrorResponse", options_};
  }
  TypeInfo<std::optional<core::GitHubDeviceCodeResponse>> GitHubDeviceCodeResponse() const noexcept {
    return {"GitHubDeviceCodeResponse", options_};
  }
  TypeInfo<std::optional<core::GitHubTokenResponse>> GitHubTokenResponse() const noexcept {
    return {"GitHubTokenResponse", options_};
  }
  TypeInfo<std::optional<core::Auth0IdTokenClaims>> Auth0IdTokenClaims() const noexcept {
    return {"Auth0IdTokenClaims", options_};
  }
  TypeInfo<std::optional<core::ProxyConfigResponse>> ProxyConfigResponse() const noexcept {
    return {"ProxyConfigResponse", options_};
  }
  TypeInfo<std::optional<core::DiscoveredTenant>> DiscoveredTenant() const noexcept {
    return {"DiscoveredTenant", options_};
  }
  TypeInfo<std::optional<core::RepositoryPayload>> RepositoryPayload() const noexcept {
    return {"RepositoryPayload", options_};
  }
  TypeInfo<std::optional<core::TranscriptBatch>> TranscriptBatch() const noexcept {
    return {"TranscriptBatch", options_};
  }
  TypeInfo<std::optional<core::GitCacheEntry>> GitCacheEntry() const noexcept {
    return {"GitCacheEntry", options_};
  }
  TypeInfo<std::optional<core::SessionTitlePayload>> SessionTitlePayload() const noexcept {
    return {"SessionTitlePayload", options_};
  }
  TypeInfo<std::optional<core::WhatsDonePayload>> WhatsDonePayload() const noexcept {
    return {"WhatsDonePayload", options_};
  }
  TypeInfo<std::optional<core::ErrorEntry>> ErrorEntry() const noexcept { return {"ErrorEntry", options_}; }
  TypeInfo<std::optional<core::RecapEntry>> RecapEntry() const noexcept { return {"RecapEntry", options_}; }
  TypeInfo<std::optional<core::RepoRecapEntry>> RepoRecapEntry() const noexcept {
    return {"RepoRecapEntry", options_};
  }
  TypeInfo<core::ReviewLaunchInfo> ReviewLaunchInfo() const noexcept {
    return {"ReviewLaunchInfo", options_};
  }
  TypeInfo<core::LaunchAgentCommand> LaunchAgentCommand() const noexcept {
    return {"LaunchAgentCommand", options_};
  }
  TypeInfo<core::SendInputCommand> SendInputCommand() const noexcept {
    return {"SendInputCommand", options_};
  }
  TypeInfo<core::ResizeTerminalCommand> ResizeTerminalCommand() const noexcept {
    return {"ResizeTerminalCommand", options_};
  }
  TypeInfo<core::FindRepoForRemoteRequest> FindRepoForRemoteRequest() const noexcept {
    return {"FindRepoForRemoteRequest", options_};
  }
  TypeInfo<core::PermissionDecision> PermissionDecision() const noexcept {
    return {"PermissionDecision", options_};
  }
  TypeInfo<core::DaemonConnect> DaemonConnect() const noexcept { return {"DaemonConnect", options_}; }
  TypeInfo<core::AgentRegistered> AgentRegistered() const noexcept { return {"AgentRegistered", options_}; }
  TypeInfo<core::AgentStatusChanged> AgentStatusChanged() const noexcept {
    return {"AgentStatusChanged", options_};
  }
  TypeInfo<core::AgentUnregistered> AgentUnregistered() const noexcept {
    return {"AgentUnregistered", options_};
  }
  TypeInfo<core::LaunchFailed> LaunchFailed() const noexcept { return {"LaunchFailed", options_}; }
  TypeInfo<core::TerminalOutput> TerminalOutput() const noexcept { return {"TerminalOutput", options_}; }
  TypeInfo<std::optional<core::AgentRunStarted>> AgentRunStarted() const noexcept {
    return {"AgentRunStarted", options_};
  }
  TypeInfo<std::optional<core::AgentRunStopped>> AgentRunStopped() const noexcept {
    return {"AgentRunStopped", options_};
  }
  TypeInfo<std::optional<core::AgentRunHeartbeat>> AgentRunHeartbeat() const noexcept {
    return {"AgentRunHeartbeat", options_};
  }
  TypeInfo<std::optional<core::EndAgentSessionResult>> EndAgentSessionResult() const noexcept {
    return {"EndAgentSessionResult", options_};
  }
  TypeInfo<std::optional<core::EvalContextEntry>> EvalContextEntry() const noexcept {
    return {"EvalContextEntry", options_};
  }
  TypeInfo<std::optional<core::EvalContextCompactionSummary>> EvalContextCompactionSummary() const noexcept {
    return {"EvalContextCompactionSummary", options_};
  }
  TypeInfo<std::optional<core::EvalContextResult>> EvalContextResult() const noexcept {
    return {"EvalContextResult", options_};
  }
  TypeInfo<std::optional<core::EvalQuestionDto>> EvalQuestionDto() const noexcept {
    return {"EvalQuestionDto", options_};
  }
  TypeInfo<std::optional<core::JudgeFactPayload>> JudgeFactPayload() const noexcept {
    return {"JudgeFactPayload", options_};
  }
  TypeInfo<std::optional<core::JudgeFact>> JudgeFact() const noexcept { return {"JudgeFact", options_}; }
  TypeInfo<std::optional<core::EvalFactSnapshotPayload>> EvalFactSnapshotPayload() const noexcept {
    return {"EvalFactSnapshotPayload", options_};
  }
  TypeInfo<std::optional<core::EvalQuestionVerdict>> EvalQuestionVerdict() const noexcept {
    return {"EvalQuestionVerdict", options_};
  }
  TypeInfo<std::optional<core::EvalCategoryResult>> EvalCategoryResult() const noexcept {
    return {"EvalCategoryResult", options_};
  }
  TypeInfo<std::optional<core::EvalRetrospective>> EvalRetrospective() const noexcept {
    return {"EvalRetrospective", options_};
  }
  TypeInfo<std::optional<core::SessionEvalCompletedPayload>> SessionEvalCompletedPayload() const noexcept {
    return {"SessionEvalCompletedPayload", options_};
  }
  TypeInfo<core::PrepareEvalCommand> PrepareEvalCommand() const noexcept {
    return {"PrepareEvalCommand", options_};
  }
  TypeInfo<core::RunQuestionCommand> RunQuestionCommand() const noexcept {
    return {"RunQuestionCommand", options_};
  }
  TypeInfo<core::FinalizeEvalCommand> FinalizeEvalCommand() const noexcept {
    return {"FinalizeEvalCommand", options_};
  }
  TypeInfo<core::CancelEvalCommand> CancelEvalCommand() const noexcept {
    return {"CancelEvalCommand", options_};
  }
  TypeInfo<core::PrepareResult> PrepareResult() const noexcept { return {"PrepareResult", options_}; }
  TypeInfo<core::QuestionResult> QuestionResult() const noexcept { return {"QuestionResult", options_}; }
  TypeInfo<core::FinalizeResult> FinalizeResult() const noexcept { return {"FinalizeResult", options_}; }
  TypeInfo<core::EvalStarted> EvalStarted() const noexcept { return {"EvalStarted", options_}; }
  TypeInfo<core::EvalQuestionStarted> EvalQuestionStarted() const noexcept {
    return {"EvalQuestionStarted", options_};
  }
  TypeInfo<core::EvalQuestionCompleted> EvalQuestionCompleted() const noexcept {
    return {"EvalQuestionCompleted", options_};
  }
  TypeInfo<core::EvalQuestionFailed> EvalQuestionFailed() const noexcept {
    return {"EvalQuestionFailed", options_};
  }
  TypeInfo<core::EvalFinished> EvalFinished() const noexcept { return {"EvalFinished", options_}; }
  TypeInfo<core::EvalFailed> EvalFailed() const noexcept { return {"EvalFailed", options_}; }
  TypeInfo<core::EvalRetrospectiveStarted> EvalRetrospectiveStarted() const noexcept {
    return {"EvalRetrospectiveStarted", options_};
  }
  TypeInfo<core::EvalRetrospectiveCompleted> EvalRetrospectiveCompleted() const noexcept {
    return {"EvalRetrospectiveCompleted", options_};
  }
  TypeInfo<core::EvalRetrospectiveFailed> EvalRetrospectiveFailed() const noexcept {
    return {"EvalRetrospectiveFailed", options_};
  }
  TypeInfo<core::LaunchKind> LaunchKind() const noexcept { return {"LaunchKind", options_}; }
  TypeInfo<core::RecordList<core::DiscoveredTenant>> DiscoveredTenantArray() const noexcept {
    return {"DiscoveredTenantArray", options_};
  }
  TypeInfo<core::RecordList<core::ErrorEntry>> ListErrorEntry() const noexcept {
    return {"ListErrorEntry", options_};
  }
  TypeInfo<core::RecordList<core::RecapEntry>> ListRecapEntry() const noexcept {
    return {"ListRecapEntry", options_};
  }
  TypeInfo<core::RecordList<core::RepoRecapEntry>> ListRepoRecapEntry() const noexcept {
    return {"ListRepoRecapEntry", options_};
  }
  TypeInfo<core::RecordList<core::RepoEntry>> RepoEntryArray() const noexcept {
    return {"RepoEntryArray", options_};
  }
  TypeInfo<core::RecordList<core::EvalQuestionDto>> EvalQuestionDtoArray() const noexcept {
    return {"EvalQuestionDtoArray", options_};
  }
  TypeInfo<core::RecordList<core::EvalQuestionDto>> IReadOnlyListEvalQuestionDto() const noexcept {
    return {"IReadOnlyListEvalQuestionDto", options_};
  }
  TypeInfo<core::RecordList<core::EvalQuestionVerdict>> IReadOnlyListEvalQuestionVerdict() const noexcept {
    return {"IReadOnlyListEvalQuestionVerdict", options_};
  }
  TypeInfo<core::RecordList<core::EvalCategoryResult>> ListEvalCategoryResult() const noexcept {
    return {"ListEvalCategoryResult", options_};
  }
  TypeInfo<core::RecordList<core::EvalContextEntry>> ListEvalContextEntry() const noexcept {
    return {"ListEvalContextEntry", options_};
  }
  TypeInfo<core::RecordList<core::EvalFactSnapshotPayload>> ListEvalFactSnapshotPayload() const noexcept {
    return {"ListEvalFactSnapshotPayload", options_};
  }
  TypeInfo<core::RecordList<core::EvalQuestionVerdict>> ListEvalQuestionVerdict() const noexcept {
    return {"ListEvalQuestionVerdict", options_};
  }
  TypeInfo<core::RecordList<core::JudgeFact>> ListJudgeFact() const noexcept {
    return {"ListJudgeFact", options_};
  }
  TypeInfo<std::optional<core::ReviewLaunchInfo>> NullableReviewLaunchInfo() const noexcept {
    return {"NullableReviewLaunchInfo", options_};
  }
  TypeInfo<bool> Boolean() const noexcept { return {"Boolean", options_}; }
  TypeInfo<std::int32_t> Int32() const noexcept { return {"Int32", options_}; }
  TypeInfo<std::optional<std::int32_t>> NullableInt32() const noexcept { return {"NullableInt32", options_}; }
  TypeInfo<core::Int32List> Int32Array() const noexcept { return {"Int32Array", options_}; }
  TypeInfo<std::int64_t> Int64() const noexcept { return {"Int64", options_}; }
  TypeInfo<std::optional<std::int64_t>> NullableInt64() const noexcept { return {"NullableInt64", options_}; }
  TypeInfo<core::Text> String() const noexcept { return {"String", options_}; }
  TypeInfo<core::TextList> StringArray() const noexcept { return {"StringArray", options_}; }
  TypeInfo<core::TextList> ListString() const noexcept { return {"ListString", options_}; }
  TypeInfo<core::DateTimeOffset> DateTimeOffset() const noexcept { return {"DateTimeOffset", options_}; }
  TypeInfo<std::optional<core::DateTimeOffset>> NullableDateTimeOffset() const noexcept {
    return {"NullableDateTimeOffset", options_};
  }
  TypeInfo<core::JsonValue> JsonElement() const noexcept { return {"JsonElement", options_}; }
  TypeInfo<std::optional<core::JsonValue>> NullableJsonElement() const noexcept {
    return {"NullableJsonElement", options_};
  }

 private:
  const Options options_;
};

namespace detail {
template <class T, class... List>
constexpr bool OneOf = (std::is_same_v<T, List> || ...);
}  // namespace detail

template <class T>
constexpr bool MorvantelJsonContext::IsRegistered() {
  return detail::OneOf<
      T, std::optional<core::RepoEntry>, std::optional<core::StoredTokens>,
      std::optional<core::Auth0TokenResponse>, std::optional<core::TokenExchangeResponse>,
      std::optional<core::RefreshTokenRequest>, std::optional<core::AuthDiscoveryResponse>,
      std::optional<core::GitHubCodeExchangeRequest>, std::optional<core::TokenExchangeRequest>,
      std::optional<core::AuthErrorResponse>, std::optional<core::GitHubDeviceCodeResponse>,
      std::optional<core::GitHubTokenResponse>, std::optional<core::Auth0IdTokenClaims>,
      std::optional<core::ProxyConfigResponse>, std::optional<core::DiscoveredTenant>,
      std::optional<core::RepositoryPayload>, std::optional<core::TranscriptBatch>,
      std::optional<core::GitCacheEntry>, std::optional<core::SessionTitlePayload>,
      std::optional<core::WhatsDonePayload>, std::optional<core::ErrorEntry>, std::optional<core::RecapEntry>,
      std::optional<core::RepoRecapEntry>, core::ReviewLaunchInfo, core::LaunchAgentCommand,
      core::SendInputCommand, core::ResizeTerminalCommand, core::FindRepoForRemoteRequest,
      core::PermissionDecision, core::DaemonConnect, core::AgentRegistered, core::AgentStatusChanged,
      core::AgentUnregistered, core::LaunchFailed, core::TerminalOutput, std::optional<core::AgentRunStarted>,
      std::optional<core::AgentRunStopped>, std::optional<core::AgentRunHeartbeat>,
      std::optional<core::EndAgentSessionResult>, std::optional<core::EvalContextEntry>,
      std::optional<core::EvalContextCompactionSummary>, std::optional<core::EvalContextResult>,
      std::optional<core::EvalQuestionDto>, std::optional<core::JudgeFactPayload>,
      std::optional<core::JudgeFact>, std::optional<core::EvalFactSnapshotPayload>,
      std::optional<core::EvalQuestionVerdict>, std::optional<core::EvalCategoryResult>,
      std::optional<core::EvalRetrospective>, std::optional<core::SessionEvalCompletedPayload>,
      core::PrepareEvalCommand, core::RunQuestionCommand, core::FinalizeEvalCommand, core::CancelEvalCommand,
      core::PrepareResult, core::QuestionResult, core::FinalizeResult, core::EvalStarted,
      core::EvalQuestionStarted, core::EvalQuestionCompleted, core::EvalQuestionFailed, core::EvalFinished,
      core::EvalFailed, core::EvalRetrospectiveStarted, core::EvalRetrospectiveCompleted,
      core::EvalRetrospectiveFailed, core::LaunchKind, core::RecordList<core::DiscoveredTenant>,
      core::RecordList<core::ErrorEntry>, core::RecordList<core::RecapEntry>,
      core::RecordList<core::RepoRecapEntry>, core::RecordList<core::RepoEntry>,
      core::RecordList<core::EvalQuestionDto>, core::RecordList<core::EvalQuestionDto>,
      core::RecordList<core::EvalQuestionVerdict>, core::RecordList<core::EvalCategoryResult>,
      core::RecordList<core::EvalContextEntry>, core::RecordList<core::EvalFactSnapshotPayload>,
      core::RecordList<core::EvalQuestionVerdict>, core::RecordList<core::JudgeFact>,
      std::optional<core::ReviewLaunchInfo>, bool, std::int32_t, std::optional<std::int32_t>, core::Int32List,
      std::int64_t, std::optional<std::int64_t>, core::Text, core::TextList, core::TextList,
      core::DateTimeOffset, std::optional<core::DateTimeOffset>, core::JsonValue,
      std::optional<core::JsonValue>>;
}

}  // namespace morvantel::core
