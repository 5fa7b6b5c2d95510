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

// The registered types in registration order: X(C++ type, name, category). Each gives the accessor named after
// it, its place in `Types()` and `IsRegistered`, and (for records) its members in `MemberNames()`.
#define MORVANTEL_JSON_REGISTRY(X)                                                             \
  X(std::optional<core::RepoEntry>, RepoEntry, Record)                                         \
  X(std::optional<core::StoredTokens>, StoredTokens, Record)                                   \
  X(std::optional<core::Auth0TokenResponse>, Auth0TokenResponse, Record)                       \
  X(std::optional<core::TokenExchangeResponse>, TokenExchangeResponse, Record)                 \
  X(std::optional<core::RefreshTokenRequest>, RefreshTokenRequest, Record)                     \
  X(std::optional<core::AuthDiscoveryResponse>, AuthDiscoveryResponse, Record)                 \
  X(std::optional<core::GitHubCodeExchangeRequest>, GitHubCodeExchangeRequest, Record)         \
  X(std::optional<core::TokenExchangeRequest>, TokenExchangeRequest, Record)                   \
  X(std::optional<core::AuthErrorResponse>, AuthErrorResponse, Record)                         \
  X(std::optional<core::GitHubDeviceCodeResponse>, GitHubDeviceCodeResponse, Record)           \
  X(std::optional<core::GitHubTokenResponse>, GitHubTokenResponse, Record)                     \
  X(std::optional<core::Auth0IdTokenClaims>, Auth0IdTokenClaims, Record)                       \
  X(std::optional<core::ProxyConfigResponse>, ProxyConfigResponse, Record)                     \
  X(std::optional<core::DiscoveredTenant>, DiscoveredTenant, Record)                           \
  X(std::optional<core::RepositoryPayload>, RepositoryPayload, Record)                         \
  X(std::optional<core::TranscriptBatch>, TranscriptBatch, Record)                             \
  X(std::optional<core::GitCacheEntry>, GitCacheEntry, Record)                                 \
  X(std::optional<core::SessionTitlePayload>, SessionTitlePayload, Record)                     \
  X(std::optional<core::WhatsDonePayload>, WhatsDonePayload, Record)                           \
  X(std::optional<core::ErrorEntry>, ErrorEntry, Record)                                       \
  X(std::optional<core::RecapEntry>, RecapEntry, Record)                                       \
  X(std::optional<core::RepoRecapEntry>, RepoRecapEntry, Record)                               \
  X(core::ReviewLaunchInfo, ReviewLaunchInfo, Record)                                          \
  X(core::LaunchAgentCommand, LaunchAgentCommand, Record)                                      \
  X(core::SendInputCommand, SendInputCommand, Record)                                          \
  X(core::ResizeTerminalCommand, ResizeTerminalCommand, Record)                                \
  X(core::FindRepoForRemoteRequest, FindRepoForRemoteRequest, Record)                          \
  X(core::PermissionDecision, PermissionDecision, Record)                                      \
  X(core::DaemonConnect, DaemonConnect, Record)                                                \
  X(core::AgentRegistered, AgentRegistered, Record)                                            \
  X(core::AgentStatusChanged, AgentStatusChanged, Record)                                      \
  X(core::AgentUnregistered, AgentUnregistered, Record)                                        \
  X(core::LaunchFailed, LaunchFailed, Record)                                                  \
  X(core::TerminalOutput, TerminalOutput, Record)                                              \
  X(std::optional<core::AgentRunStarted>, AgentRunStarted, Record)                             \
  X(std::optional<core::AgentRunStopped>, AgentRunStopped, Record)                             \
  X(std::optional<core::AgentRunHeartbeat>, AgentRunHeartbeat, Record)                         \
  X(std::optional<core::EndAgentSessionResult>, EndAgentSessionResult, Record)                 \
  X(std::optional<core::EvalContextEntry>, EvalContextEntry, Record)                           \
  X(std::optional<core::EvalContextCompactionSummary>, EvalContextCompactionSummary, Record)   \
  X(std::optional<core::EvalContextResult>, EvalContextResult, Record)                         \
  X(std::optional<core::EvalQuestionDto>, EvalQuestionDto, Record)                             \
  X(std::optional<core::JudgeFactPayload>, JudgeFactPayload, Record)                           \
  X(std::optional<core::JudgeFact>, JudgeFact, Record)                                         \
  X(std::optional<core::EvalFactSnapshotPayload>, EvalFactSnapshotPayload, Record)             \
  X(std::optional<core::EvalQuestionVerdict>, EvalQuestionVerdict, Record)                     \
  X(std::optional<core::EvalCategoryResult>, EvalCategoryResult, Record)                       \
  X(std::optional<core::EvalRetrospective>, EvalRetrospective, Record)                         \
  X(std::optional<core::SessionEvalCompletedPayload>, SessionEvalCompletedPayload, Record)     \
  X(core::PrepareEvalCommand, PrepareEvalCommand, Record)                                      \
  X(core::RunQuestionCommand, RunQuestionCommand, Record)                                      \
  X(core::FinalizeEvalCommand, FinalizeEvalCommand, Record)                                    \
  X(core::CancelEvalCommand, CancelEvalCommand, Record)                                        \
  X(core::PrepareResult, PrepareResult, Record)                                                \
  X(core::QuestionResult, QuestionResult, Record)                                              \
  X(core::FinalizeResult, FinalizeResult, Record)                                              \
  X(core::EvalStarted, EvalStarted, Record)                                                    \
  X(core::EvalQuestionStarted, EvalQuestionStarted, Record)                                    \
  X(core::EvalQuestionCompleted, EvalQuestionCompleted, Record)                                \
  X(core::EvalQuestionFailed, EvalQuestionFailed, Record)                                      \
  X(core::EvalFinished, EvalFinished, Record)                                                  \
  X(core::EvalFailed, EvalFailed, Record)                                                      \
  X(core::EvalRetrospectiveStarted, EvalRetrospectiveStarted, Record)                          \
  X(core::EvalRetrospectiveCompleted, EvalRetrospectiveCompleted, Record)                      \
  X(core::EvalRetrospectiveFailed, EvalRetrospectiveFailed, Record)                            \
  X(core::LaunchKind, LaunchKind, Enumeration)                                                 \
  X(core::RecordList<core::DiscoveredTenant>, DiscoveredTenantArray, Collection)               \
  X(core::RecordList<core::ErrorEntry>, ListErrorEntry, Collection)                            \
  X(core::RecordList<core::RecapEntry>, ListRecapEntry, Collection)                            \
  X(core::RecordList<core::RepoRecapEntry>, ListRepoRecapEntry, Collection)                    \
  X(core::RecordList<core::RepoEntry>, RepoEntryArray, Collection)                             \
  X(core::RecordList<core::EvalQuestionDto>, EvalQuestionDtoArray, Collection)                 \
  X(core::RecordList<core::EvalQuestionDto>, IReadOnlyListEvalQuestionDto, Collection)         \
  X(core::RecordList<core::EvalQuestionVerdict>, IReadOnlyListEvalQuestionVerdict, Collection) \
  X(core::RecordList<core::EvalCategoryResult>, ListEvalCategoryResult, Collection)            \
  X(core::RecordList<core::EvalContextEntry>, ListEvalContextEntry, Collection)                \
  X(core::RecordList<core::EvalFactSnapshotPayload>, ListEvalFactSnapshotPayload, Collection)  \
  X(core::RecordList<core::EvalQuestionVerdict>, ListEvalQuestionVerdict, Collection)          \
  X(core::RecordList<core::JudgeFact>, ListJudgeFact, Collection)                              \
  X(std::optional<core::ReviewLaunchInfo>, NullableReviewLaunchInfo, Optional)                 \
  X(bool, Boolean, ValueKind)                                                                  \
  X(std::int32_t, Int32, ValueKind)                                                            \
  X(std::optional<std::int32_t>, NullableInt32, ValueKind)                                     \
  X(core::Int32List, Int32Array, ValueKind)                                                    \
  X(std::int64_t, Int64, ValueKind)                                                            \
  X(std::optional<std::int64_t>, NullableInt64, ValueKind)                                     \
  X(core::Text, String, ValueKind)                                                             \
  X(core::TextList, StringArray, ValueKind)                                                    \
  X(core::TextList, ListString, ValueKind)                                                     \
  X(core::DateTimeOffset, DateTimeOffset, ValueKind)                                           \
  X(std::optional<core::DateTimeOffset>, NullableDateTimeOffset, ValueKind)                    \
  X(core::JsonValue, JsonElement, ValueKind)                                                   \
  X(std::optional<core::JsonValue>, NullableJsonElement, ValueKind)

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

#define MORVANTEL_JSON_ACCESSOR_(type, name, category) \
  TypeInfo<type> name() const noexcept {               \
    return {#name, options_};                          \
  }
  MORVANTEL_JSON_REGISTRY(MORVANTEL_JSON_ACCESSOR_)
#undef MORVANTEL_JSON_ACCESSOR_

 private:
  const Options options_;
};

template <class T>
constexpr bool MorvantelJsonContext::IsRegistered() {
#define MORVANTEL_JSON_IS_(type, name, category) std::is_same_v<T, type> ||
  return MORVANTEL_JSON_REGISTRY(MORVANTEL_JSON_IS_) false;
#undef MORVANTEL_JSON_IS_
}

}  // namespace morvantel::core
