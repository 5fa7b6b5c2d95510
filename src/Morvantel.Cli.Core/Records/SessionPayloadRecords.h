/*
 * Declares the session payload records that the command-line tool carries, each with a JSON
 * contract. Each record class wraps one private `Values` struct: a caller fills `Values` with
 * designated initializers, the constructor moves it into `v_`, and the accessors return const
 * references into it. `TranscriptBatch` nests an optional `RepositoryPayload`, so its equality
 * also compares the inner record. Each `JsonContract` specialization below the classes binds every
 * `Values` member of one class to a JSON name and marks some members `Required` or `OmitWhenNull`.
 * Records never change after construction: callers copy `ToValues()`, edit the copy and build a
 * new record.
 */
#pragma once
// Session payload records: carried for the command-line tool; the daemon never uses
// them. Records are immutable values: every member is set once, when the record is built from its `Values`
// (designated initializers name the members; a member left out takes the value "built in code"). Read
// members through the accessors; copy with changes through `ToValues()`. The JSON contracts follow the
// declarations below; their rules are in Morvantel.Platform/Json/JsonContract.h.

#include "Morvantel.Cli.Core/Records/RecordKinds.h"

namespace morvantel::core {

// The repository facts that a transcript batch carries. (reference record: may be null, held as
// std::optional.)
class RepositoryPayload {
 public:
  // Every member is value-initialized with `{}`, so a `Text` left out of the designated
  // initializers is null and `PrNumber` is empty. C++20 requires designated initializers to name
  // members in this declaration order, so reordering members breaks callers.
  struct Values {
    core::Text UserName{};
    core::Text UserEmail{};
    core::Text RemoteUrl{};
    core::Text Owner{};
    core::Text RepoName{};
    core::Text Branch{};
    // `PrNumber` is optional, unlike the plain integer counts in the other records, so an absent
    // number stays distinct from 0.
    std::optional<std::int32_t> PrNumber{};
    core::Text PrTitle{};
    core::Text PrUrl{};
    core::Text PrHeadRef{};
    // The defaulted comparison goes member by member in declaration order. A null `Text` equals
    // only another null, so a null and an empty string compare unequal.
    bool operator==(const Values&) const = default;
  };

  // The constructor is not explicit, so a braced `Values` converts implicitly wherever a
  // `RepositoryPayload` is expected, such as when filling `TranscriptBatch::Values::Repository`.
  // Taking `Values` by value and moving it costs a caller who passes a temporary one move rather
  // than a copy.
  RepositoryPayload(Values values) : v_(std::move(values)) {}
  // To change a member, copy first: `auto v = p.ToValues(); v.Branch = "main"; RepositoryPayload
  // q(v);` builds `q` and leaves `p` as it was.
  const Values& ToValues() const noexcept { return v_; }
  // The accessors return references into `v_`, so those references are valid only as long as this
  // record lives.
  const core::Text& UserName() const noexcept { return v_.UserName; }
  const core::Text& UserEmail() const noexcept { return v_.UserEmail; }
  const core::Text& RemoteUrl() const noexcept { return v_.RemoteUrl; }
  const core::Text& Owner() const noexcept { return v_.Owner; }
  const core::Text& RepoName() const noexcept { return v_.RepoName; }
  const core::Text& Branch() const noexcept { return v_.Branch; }
  const std::optional<std::int32_t>& PrNumber() const noexcept { return v_.PrNumber; }
  const core::Text& PrTitle() const noexcept { return v_.PrTitle; }
  const core::Text& PrUrl() const noexcept { return v_.PrUrl; }
  const core::Text& PrHeadRef() const noexcept { return v_.PrHeadRef; }
  // Record equality reduces to `Values` equality, because `v_` is the only data member.
  bool operator==(const RepositoryPayload&) const = default;

 private:
  // `v_` is the record's only state and is never reassigned after construction, because no member
  // function writes to it.
  Values v_;
};

// A batch of transcript lines of one session. `Vendor` is the one member of the registry left out while null.
// (reference record: may be null, held as std::optional.)
class TranscriptBatch {
 public:
  struct Values {
    core::Text SessionId{};
    core::Text AgentId{};
    // `Lines` is a `TextList`: the list itself may be null, and so may each item in it. The items
    // of `LineNumbers` are plain 32-bit integers and cannot be null one by one.
    core::TextList Lines{};
    core::Int32List LineNumbers{};
    // The nested record is held by value inside `std::optional`. Comparing two batches therefore
    // also compares the two `RepositoryPayload` values through their own `operator==`.
    std::optional<core::RepositoryPayload> Repository{};
    core::Text Vendor{};
    bool operator==(const Values&) const = default;
  };

  // The constructor is implicit in the same way as `RepositoryPayload`'s, so a braced
  // `TranscriptBatch::Values` converts to a batch.
  TranscriptBatch(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& SessionId() const noexcept { return v_.SessionId; }
  const core::Text& AgentId() const noexcept { return v_.AgentId; }
  const core::TextList& Lines() const noexcept { return v_.Lines; }
  const core::Int32List& LineNumbers() const noexcept { return v_.LineNumbers; }
  const std::optional<core::RepositoryPayload>& Repository() const noexcept { return v_.Repository; }
  const core::Text& Vendor() const noexcept { return v_.Vendor; }
  bool operator==(const TranscriptBatch&) const = default;

 private:
  Values v_;
};

// A cached set of git facts of a repository. (reference record: may be null, held as std::optional.)
class GitCacheEntry {
 public:
  // `CachedAt` is a plain `DateTimeOffset`, not an optional. A record built in code without it
  // holds a default-constructed value, not null.
  struct Values {
    core::Text UserName{};
    core::Text UserEmail{};
    core::Text RemoteUrl{};
    core::Text Owner{};
    core::Text RepoName{};
    core::DateTimeOffset CachedAt{};
    bool operator==(const Values&) const = default;
  };

  GitCacheEntry(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& UserName() const noexcept { return v_.UserName; }
  const core::Text& UserEmail() const noexcept { return v_.UserEmail; }
  const core::Text& RemoteUrl() const noexcept { return v_.RemoteUrl; }
  const core::Text& Owner() const noexcept { return v_.Owner; }
  const core::Text& RepoName() const noexcept { return v_.RepoName; }
  const core::DateTimeOffset& CachedAt() const noexcept { return v_.CachedAt; }
  bool operator==(const GitCacheEntry&) const = default;

 private:
  Values v_;
};

// A session's title with the model and the token counts. (reference record: may be null, held as
// std::optional.)
class SessionTitlePayload {
 public:
  // The four token counts are non-optional 64-bit integers that default to 0. In C++, a count left
  // out is therefore indistinguishable from a count of zero.
  struct Values {
    core::Text SessionId{};
    core::Text Title{};
    core::Text Model{};
    std::int64_t InputTokens{};
    std::int64_t OutputTokens{};
    std::int64_t CacheReadTokens{};
    std::int64_t CacheWriteTokens{};
    bool operator==(const Values&) const = default;
  };

  SessionTitlePayload(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& SessionId() const noexcept { return v_.SessionId; }
  const core::Text& Title() const noexcept { return v_.Title; }
  const core::Text& Model() const noexcept { return v_.Model; }
  std::int64_t InputTokens() const noexcept { return v_.InputTokens; }
  std::int64_t OutputTokens() const noexcept { return v_.OutputTokens; }
  std::int64_t CacheReadTokens() const noexcept { return v_.CacheReadTokens; }
  std::int64_t CacheWriteTokens() const noexcept { return v_.CacheWriteTokens; }
  bool operator==(const SessionTitlePayload&) const = default;

 private:
  Values v_;
};

// A session's what's-done summary with the model and the token counts. (reference record: may be null, held
// as std::optional.)
class WhatsDonePayload {
 public:
  // `WhatsDonePayload` has the same shape as `SessionTitlePayload`, with `Content` in place of
  // `Title`. The two classes share no base, so a change to one is not carried over to the other.
  struct Values {
    core::Text SessionId{};
    core::Text Content{};
    core::Text Model{};
    std::int64_t InputTokens{};
    std::int64_t OutputTokens{};
    std::int64_t CacheReadTokens{};
    std::int64_t CacheWriteTokens{};
    bool operator==(const Values&) const = default;
  };

  WhatsDonePayload(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& SessionId() const noexcept { return v_.SessionId; }
  const core::Text& Content() const noexcept { return v_.Content; }
  const core::Text& Model() const noexcept { return v_.Model; }
  std::int64_t InputTokens() const noexcept { return v_.InputTokens; }
  std::int64_t OutputTokens() const noexcept { return v_.OutputTokens; }
  std::int64_t CacheReadTokens() const noexcept { return v_.CacheReadTokens; }
  std::int64_t CacheWriteTokens() const noexcept { return v_.CacheWriteTokens; }
  bool operator==(const WhatsDonePayload&) const = default;

 private:
  Values v_;
};

// One tool error of a session. (reference record: may be null, held as std::optional.)
class ErrorEntry {
 public:
  struct Values {
    core::Text SessionId{};
    core::Text SessionSlug{};
    core::Text AgentId{};
    // `EventNumber` is a plain 32-bit integer that defaults to 0, so leaving it out yields event 0
    // rather than null.
    std::int32_t EventNumber{};
    core::Text ToolName{};
    core::Text Error{};
    core::DateTimeOffset Timestamp{};
    bool operator==(const Values&) const = default;
  };

  ErrorEntry(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& SessionId() const noexcept { return v_.SessionId; }
  const core::Text& SessionSlug() const noexcept { return v_.SessionSlug; }
  const core::Text& AgentId() const noexcept { return v_.AgentId; }
  std::int32_t EventNumber() const noexcept { return v_.EventNumber; }
  const core::Text& ToolName() const noexcept { return v_.ToolName; }
  const core::Text& Error() const noexcept { return v_.Error; }
  const core::DateTimeOffset& Timestamp() const noexcept { return v_.Timestamp; }
  bool operator==(const ErrorEntry&) const = default;

 private:
  Values v_;
};

// One entry of a session recap. (reference record: may be null, held as std::optional.)
class RecapEntry {
 public:
  struct Values {
    // `Type` is free text, not an enum, and no value is checked here.
    core::Text Type{};
    core::Text SessionId{};
    core::Text AgentId{};
    core::Text AgentType{};
    core::Text Content{};
    core::Text FilePath{};
    core::DateTimeOffset Timestamp{};
    bool operator==(const Values&) const = default;
  };

  RecapEntry(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& Type() const noexcept { return v_.Type; }
  const core::Text& SessionId() const noexcept { return v_.SessionId; }
  const core::Text& AgentId() const noexcept { return v_.AgentId; }
  const core::Text& AgentType() const noexcept { return v_.AgentType; }
  const core::Text& Content() const noexcept { return v_.Content; }
  const core::Text& FilePath() const noexcept { return v_.FilePath; }
  const core::DateTimeOffset& Timestamp() const noexcept { return v_.Timestamp; }
  bool operator==(const RecapEntry&) const = default;

 private:
  Values v_;
};

// One session of a repository's recap. (reference record: may be null, held as std::optional.)
class RepoRecapEntry {
 public:
  struct Values {
    core::Text SessionId{};
    core::Text Slug{};
    core::Text Title{};
    core::DateTimeOffset StartedAt{};
    // `EndedAt` is the only optional timestamp among these records. `StartedAt` always holds a
    // value, default-constructed when left out.
    std::optional<core::DateTimeOffset> EndedAt{};
    core::Text Summary{};
    bool operator==(const Values&) const = default;
  };

  RepoRecapEntry(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& SessionId() const noexcept { return v_.SessionId; }
  const core::Text& Slug() const noexcept { return v_.Slug; }
  const core::Text& Title() const noexcept { return v_.Title; }
  const core::DateTimeOffset& StartedAt() const noexcept { return v_.StartedAt; }
  const std::optional<core::DateTimeOffset>& EndedAt() const noexcept { return v_.EndedAt; }
  const core::Text& Summary() const noexcept { return v_.Summary; }
  bool operator==(const RepoRecapEntry&) const = default;

 private:
  Values v_;
};

}  // namespace morvantel::core

namespace morvantel::platform::json {

// `RecordKind::Reference` in the base matches the class comment that the record may be null.
// `Members` lists all ten `Values` members once each, in declaration order, and marks none of them
// `Required`.
template <>
struct JsonContract<core::RepositoryPayload>
    : RecordContractBase<core::RepositoryPayload, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "RepositoryPayload";
  static constexpr auto Members = std::tuple{
      Field<&Values::UserName>("UserName"),   Field<&Values::UserEmail>("UserEmail"),
      Field<&Values::RemoteUrl>("RemoteUrl"), Field<&Values::Owner>("Owner"),
      Field<&Values::RepoName>("RepoName"),   Field<&Values::Branch>("Branch"),
      Field<&Values::PrNumber>("PrNumber"),   Field<&Values::PrTitle>("PrTitle"),
      Field<&Values::PrUrl>("PrUrl"),         Field<&Values::PrHeadRef>("PrHeadRef"),
  };
};

template <>
struct JsonContract<core::TranscriptBatch>
    : RecordContractBase<core::TranscriptBatch, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "TranscriptBatch";
  // Only `SessionId` and `Lines` are `Required`, and `Vendor` alone is `OmitWhenNull`. `Required`
  // does not change the C++ types: a batch built in code may still hold a null `SessionId` or null
  // `Lines`.
  static constexpr auto Members = std::tuple{
      Field<&Values::SessionId>("SessionId", {.Required = true}),
      Field<&Values::AgentId>("AgentId"),
      Field<&Values::Lines>("Lines", {.Required = true}),
      Field<&Values::LineNumbers>("LineNumbers"),
      Field<&Values::Repository>("Repository"),
      Field<&Values::Vendor>("Vendor", {.OmitWhenNull = true}),
  };
};

template <>
struct JsonContract<core::GitCacheEntry> : RecordContractBase<core::GitCacheEntry, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "GitCacheEntry";
  // No member here is `Required`, including `CachedAt`. The six fields follow the declaration
  // order of `Values`.
  static constexpr auto Members = std::tuple{
      Field<&Values::UserName>("UserName"),   Field<&Values::UserEmail>("UserEmail"),
      Field<&Values::RemoteUrl>("RemoteUrl"), Field<&Values::Owner>("Owner"),
      Field<&Values::RepoName>("RepoName"),   Field<&Values::CachedAt>("CachedAt"),
  };
};

template <>
struct JsonContract<core::SessionTitlePayload>
    : RecordContractBase<core::SessionTitlePayload, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "SessionTitlePayload";
  // `SessionId` and `Title` are `Required`. The token counts are not, although they are
  // non-optional `std::int64_t` in C++.
  static constexpr auto Members = std::tuple{
      Field<&Values::SessionId>("SessionId", {.Required = true}),
      Field<&Values::Title>("Title", {.Required = true}),
      Field<&Values::Model>("Model"),
      Field<&Values::InputTokens>("InputTokens"),
      Field<&Values::OutputTokens>("OutputTokens"),
      Field<&Values::CacheReadTokens>("CacheReadTokens"),
      Field<&Values::CacheWriteTokens>("CacheWriteTokens"),
  };
};

template <>
struct JsonContract<core::WhatsDonePayload>
    : RecordContractBase<core::WhatsDonePayload, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "WhatsDonePayload";
  // These flags match `SessionTitlePayload`'s, with `Content` taking the `Required` place of
  // `Title`.
  static constexpr auto Members = std::tuple{
      Field<&Values::SessionId>("SessionId", {.Required = true}),
      Field<&Values::Content>("Content", {.Required = true}),
      Field<&Values::Model>("Model"),
      Field<&Values::InputTokens>("InputTokens"),
      Field<&Values::OutputTokens>("OutputTokens"),
      Field<&Values::CacheReadTokens>("CacheReadTokens"),
      Field<&Values::CacheWriteTokens>("CacheWriteTokens"),
  };
};

template <>
struct JsonContract<core::ErrorEntry> : RecordContractBase<core::ErrorEntry, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "ErrorEntry";
  // No member is `Required`. The list still covers all seven `Values` members, including the
  // plain-integer `EventNumber`.
  static constexpr auto Members = std::tuple{
      Field<&Values::SessionId>("SessionId"), Field<&Values::SessionSlug>("SessionSlug"),
      Field<&Values::AgentId>("AgentId"),     Field<&Values::EventNumber>("EventNumber"),
      Field<&Values::ToolName>("ToolName"),   Field<&Values::Error>("Error"),
      Field<&Values::Timestamp>("Timestamp"),
  };
};

template <>
struct JsonContract<core::RecapEntry> : RecordContractBase<core::RecapEntry, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "RecapEntry";
  // All seven members are listed without flags, in declaration order.
  static constexpr auto Members = std::tuple{
      Field<&Values::Type>("Type"),           Field<&Values::SessionId>("SessionId"),
      Field<&Values::AgentId>("AgentId"),     Field<&Values::AgentType>("AgentType"),
      Field<&Values::Content>("Content"),     Field<&Values::FilePath>("FilePath"),
      Field<&Values::Timestamp>("Timestamp"),
  };
};

template <>
struct JsonContract<core::RepoRecapEntry> : RecordContractBase<core::RepoRecapEntry, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "RepoRecapEntry";
  // `EndedAt` carries no flag, like every other member here. Its null case is expressed only by
  // its `std::optional` type in `Values`.
  static constexpr auto Members = std::tuple{
      Field<&Values::SessionId>("SessionId"), Field<&Values::Slug>("Slug"),
      Field<&Values::Title>("Title"),         Field<&Values::StartedAt>("StartedAt"),
      Field<&Values::EndedAt>("EndedAt"),     Field<&Values::Summary>("Summary"),
  };
};

}  // namespace morvantel::platform::json
