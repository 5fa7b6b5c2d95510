/*
 * Declares the records exchanged with the server about evaluations: the trace of a session and how
 * the server shortened it, one question of an evaluation, and retained judge facts in three forms
 * (the request to retain one, the fact as the server keeps it, and the fact as one evaluation used
 * it). Each record class wraps a single Values struct, set once by the constructor and read
 * through const accessors, and compares equal exactly when every member of its Values compares
 * equal. The JsonContract specialisations at the end list each record's members under their JSON
 * names and mark which are Required.
 */
#pragma once
// Evaluation context and judge-fact records.
// Records are immutable values: every member is set once, when the record is built from its `Values`
// (designated initializers name the members; a member left out takes the value "built in code"). Read
// members through the accessors; copy with changes through `ToValues()`. The JSON contracts follow the
// declarations below; their rules are in Morvantel.Platform/Json/JsonContract.h.

#include "Morvantel.Cli.Core/Records/RecordKinds.h"

namespace morvantel::core {

// One entry of a session's trace. (reference record: may be null, held as std::optional.)
class EvalContextEntry {
 public:
  // Kind and Timestamp are the two members the contract below marks Required; Text and Tool are
  // not, and a member left out of a designated initializer stays at its empty default.
  struct Values {
    core::Text Kind{};
    core::DateTimeOffset Timestamp{};
    core::Text Text{};
    core::Text Tool{};
    bool operator==(const Values&) const = default;
  };

  // Takes Values by value and moves it into v_, so a caller can build an entry inline, e.g.
  // EvalContextEntry({.Kind = kind, .Timestamp = when}), leaving Text and Tool at their defaults.
  EvalContextEntry(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  // Accessors hand out const references into v_, which stay valid only while this record lives;
  // copy the value to keep it longer.
  const core::Text& Kind() const noexcept { return v_.Kind; }
  const core::DateTimeOffset& Timestamp() const noexcept { return v_.Timestamp; }
  const core::Text& Text() const noexcept { return v_.Text; }
  const core::Text& Tool() const noexcept { return v_.Tool; }
  // Defaulted equality compares v_, so two entries are equal exactly when Kind, Timestamp, Text
  // and Tool all are.
  bool operator==(const EvalContextEntry&) const = default;

 private:
  Values v_;
};

// How the server shortened the trace. (reference record: may be null, held as std::optional.)
class EvalContextCompactionSummary {
 public:
  struct Values {
    std::int32_t ThresholdBytes{};
    std::int32_t Entries{};
    std::int32_t ToolResultsTotal{};
    std::int32_t ToolResultsTruncated{};
    // BytesSaved is 64-bit while the four counts are 32-bit, so a total above 2,147,483,647 bytes
    // still fits.
    std::int64_t BytesSaved{};
    bool operator==(const Values&) const = default;
  };

  EvalContextCompactionSummary(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  std::int32_t ThresholdBytes() const noexcept { return v_.ThresholdBytes; }
  std::int32_t Entries() const noexcept { return v_.Entries; }
  std::int32_t ToolResultsTotal() const noexcept { return v_.ToolResultsTotal; }
  std::int32_t ToolResultsTruncated() const noexcept { return v_.ToolResultsTruncated; }
  std::int64_t BytesSaved() const noexcept { return v_.BytesSaved; }
  bool operator==(const EvalContextCompactionSummary&) const = default;

 private:
  Values v_;
};

// The whole eval-context reply. (reference record: may be null, held as std::optional.)
class EvalContextResult {
 public:
  struct Values {
    core::Text SessionId{};
    core::TextList SessionChain{};
    core::RecordList<core::EvalContextEntry> Trace{};
    // Held as std::optional, so a result can carry no summary even though its contract marks the
    // member Required.
    std::optional<core::EvalContextCompactionSummary> Compaction{};
    bool operator==(const Values&) const = default;
  };

  EvalContextResult(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& SessionId() const noexcept { return v_.SessionId; }
  const core::TextList& SessionChain() const noexcept { return v_.SessionChain; }
  const core::RecordList<core::EvalContextEntry>& Trace() const noexcept { return v_.Trace; }
  const std::optional<core::EvalContextCompactionSummary>& Compaction() const noexcept {
    return v_.Compaction;
  }
  bool operator==(const EvalContextResult&) const = default;

 private:
  Values v_;
};

// One question of an evaluation. (reference record: may be null, held as std::optional.)
class EvalQuestionDto {
 public:
  // Category, Id, Text and Prompt are marked Required below; NeedsTools is not, and bool{} leaves
  // it false when it is left out in code.
  struct Values {
    core::Text Category{};
    core::Text Id{};
    core::Text Text{};
    core::Text Prompt{};
    bool NeedsTools{};
    bool operator==(const Values&) const = default;
  };

  EvalQuestionDto(Values values) : v_(std::move(values)) {}
  // To change one member, copy the Values and rebuild, e.g. auto v = q.ToValues(); v.NeedsTools =
  // true; EvalQuestionDto changed(v); the original q is untouched.
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& Category() const noexcept { return v_.Category; }
  const core::Text& Id() const noexcept { return v_.Id; }
  const core::Text& Text() const noexcept { return v_.Text; }
  const core::Text& Prompt() const noexcept { return v_.Prompt; }
  bool NeedsTools() const noexcept { return v_.NeedsTools; }
  bool operator==(const EvalQuestionDto&) const = default;

 private:
  Values v_;
};

// Request to retain a fact (body of POST judge-facts). (reference record: may be null, held as
// std::optional.)
class JudgeFactPayload {
 public:
  // All three members are marked Required; unlike JudgeFact, this request carries no hash,
  // retainer id, session or time.
  struct Values {
    core::Text Category{};
    core::Text Fact{};
    core::Text SourceEvalRunId{};
    bool operator==(const Values&) const = default;
  };

  JudgeFactPayload(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& Category() const noexcept { return v_.Category; }
  const core::Text& Fact() const noexcept { return v_.Fact; }
  const core::Text& SourceEvalRunId() const noexcept { return v_.SourceEvalRunId; }
  bool operator==(const JudgeFactPayload&) const = default;

 private:
  Values v_;
};

// A retained fact as the server keeps it. (reference record: may be null, held as std::optional.)
class JudgeFact {
 public:
  // Holds the same seven members as EvalFactSnapshotPayload; only RetainerGitHubId differs in
  // type, std::optional here against a plain int64 there.
  struct Values {
    core::Text Category{};
    core::Text FactHash{};
    core::Text Fact{};
    // Stays empty when the record is built in code without it, and the contract below does not
    // mark it Required.
    std::optional<std::int64_t> RetainerGitHubId{};
    core::Text SourceSessionId{};
    core::Text SourceEvalRunId{};
    core::DateTimeOffset RetainedAt{};
    bool operator==(const Values&) const = default;
  };

  JudgeFact(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& Category() const noexcept { return v_.Category; }
  const core::Text& FactHash() const noexcept { return v_.FactHash; }
  const core::Text& Fact() const noexcept { return v_.Fact; }
  const std::optional<std::int64_t>& RetainerGitHubId() const noexcept { return v_.RetainerGitHubId; }
  const core::Text& SourceSessionId() const noexcept { return v_.SourceSessionId; }
  const core::Text& SourceEvalRunId() const noexcept { return v_.SourceEvalRunId; }
  const core::DateTimeOffset& RetainedAt() const noexcept { return v_.RetainedAt; }
  bool operator==(const JudgeFact&) const = default;

 private:
  Values v_;
};

// A retained fact as used by one evaluation. (reference record: may be null, held as std::optional.)
class EvalFactSnapshotPayload {
 public:
  struct Values {
    core::Text Category{};
    core::Text FactHash{};
    core::Text Fact{};
    // A plain int64 that is 0 when left out in code; there is no empty state as in JudgeFact.
    std::int64_t RetainerGitHubId{};
    core::Text SourceSessionId{};
    core::Text SourceEvalRunId{};
    core::DateTimeOffset RetainedAt{};
    bool operator==(const Values&) const = default;
  };

  EvalFactSnapshotPayload(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& Category() const noexcept { return v_.Category; }
  const core::Text& FactHash() const noexcept { return v_.FactHash; }
  const core::Text& Fact() const noexcept { return v_.Fact; }
  std::int64_t RetainerGitHubId() const noexcept { return v_.RetainerGitHubId; }
  const core::Text& SourceSessionId() const noexcept { return v_.SourceSessionId; }
  const core::Text& SourceEvalRunId() const noexcept { return v_.SourceEvalRunId; }
  const core::DateTimeOffset& RetainedAt() const noexcept { return v_.RetainedAt; }
  bool operator==(const EvalFactSnapshotPayload&) const = default;

 private:
  Values v_;
};

}  // namespace morvantel::core

namespace morvantel::platform::json {

// Each contract derives from RecordContractBase with RecordKind::Reference, matching the notes
// above that these records may be null and are held as std::optional; TypeName names the record
// and Members pairs each Values member pointer with its name.
template <>
struct JsonContract<core::EvalContextEntry>
    : RecordContractBase<core::EvalContextEntry, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "EvalContextEntry";
  static constexpr auto Members = std::tuple{
      Field<&Values::Kind>("Kind", {.Required = true}),
      Field<&Values::Timestamp>("Timestamp", {.Required = true}),
      Field<&Values::Text>("Text"),
      Field<&Values::Tool>("Tool"),
  };
};

template <>
struct JsonContract<core::EvalContextCompactionSummary>
    : RecordContractBase<core::EvalContextCompactionSummary, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "EvalContextCompactionSummary";
  // Every member of the summary is marked Required, unlike the entry, where Text and Tool are not.
  static constexpr auto Members = std::tuple{
      Field<&Values::ThresholdBytes>("ThresholdBytes", {.Required = true}),
      Field<&Values::Entries>("Entries", {.Required = true}),
      Field<&Values::ToolResultsTotal>("ToolResultsTotal", {.Required = true}),
      Field<&Values::ToolResultsTruncated>("ToolResultsTruncated", {.Required = true}),
      Field<&Values::BytesSaved>("BytesSaved", {.Required = true}),
  };
};

template <>
struct JsonContract<core::EvalContextResult>
    : RecordContractBase<core::EvalContextResult, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "EvalContextResult";
  static constexpr auto Members = std::tuple{
      Field<&Values::SessionId>("SessionId", {.Required = true}),
      Field<&Values::SessionChain>("SessionChain", {.Required = true}),
      Field<&Values::Trace>("Trace", {.Required = true}),
      Field<&Values::Compaction>("Compaction", {.Required = true}),
  };
};

template <>
struct JsonContract<core::EvalQuestionDto>
    : RecordContractBase<core::EvalQuestionDto, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "EvalQuestionDto";
  static constexpr auto Members = std::tuple{
      Field<&Values::Category>("Category", {.Required = true}),
      Field<&Values::Id>("Id", {.Required = true}),
      Field<&Values::Text>("Text", {.Required = true}),
      Field<&Values::Prompt>("Prompt", {.Required = true}),
      Field<&Values::NeedsTools>("NeedsTools"),
  };
};

template <>
struct JsonContract<core::JudgeFactPayload>
    : RecordContractBase<core::JudgeFactPayload, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "JudgeFactPayload";
  static constexpr auto Members = std::tuple{
      Field<&Values::Category>("Category", {.Required = true}),
      Field<&Values::Fact>("Fact", {.Required = true}),
      Field<&Values::SourceEvalRunId>("SourceEvalRunId", {.Required = true}),
  };
};

template <>
struct JsonContract<core::JudgeFact> : RecordContractBase<core::JudgeFact, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "JudgeFact";
  // FixedName gives RetainerGitHubId the name "retainer_github_id" in both fact contracts, so the
  // two forms spell that member alike; here it and FactHash are the only members not marked
  // Required.
  static constexpr auto Members = std::tuple{
      Field<&Values::Category>("Category", {.Required = true}),
      Field<&Values::FactHash>("FactHash"),
      Field<&Values::Fact>("Fact", {.Required = true}),
      Field<&Values::RetainerGitHubId>("RetainerGitHubId", {.FixedName = "retainer_github_id"}),
      Field<&Values::SourceSessionId>("SourceSessionId", {.Required = true}),
      Field<&Values::SourceEvalRunId>("SourceEvalRunId", {.Required = true}),
      Field<&Values::RetainedAt>("RetainedAt", {.Required = true}),
  };
};

template <>
struct JsonContract<core::EvalFactSnapshotPayload>
    : RecordContractBase<core::EvalFactSnapshotPayload, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "EvalFactSnapshotPayload";
  // Same members and FixedName as the JudgeFact contract; the only differences are the Required
  // marks on FactHash and RetainerGitHubId.
  static constexpr auto Members = std::tuple{
      Field<&Values::Category>("Category", {.Required = true}),
      Field<&Values::FactHash>("FactHash", {.Required = true}),
      Field<&Values::Fact>("Fact", {.Required = true}),
      Field<&Values::RetainerGitHubId>("RetainerGitHubId",
                                       {.Required = true, .FixedName = "retainer_github_id"}),
      Field<&Values::SourceSessionId>("SourceSessionId", {.Required = true}),
      Field<&Values::SourceEvalRunId>("SourceEvalRunId", {.Required = true}),
      Field<&Values::RetainedAt>("RetainedAt", {.Required = true}),
  };
};

}  // namespace morvantel::platform::json
