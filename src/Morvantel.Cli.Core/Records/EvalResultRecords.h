/*
 * Declares twelve immutable records that the daemon writes during an evaluation: the answers to
 * the three eval calls and nine progress events, followed by one JsonContract specialization per
 * record. Each class wraps a single Values aggregate in v_, exposes one const accessor per member,
 * and compares records by comparing that aggregate. QuestionResult and FinalizeResult nest
 * reference records from EvalVerdictRecords.h inside std::optional, so an answer can leave out its
 * verdict or aggregate. All nine progress events carry EvalRunId and SessionId. Every contract
 * here uses RecordKind::Value and lists its Fields without options.
 */
#pragma once
// Evaluation hub results and progress events: written by the daemon.
// Records are immutable values: every member is set once, when the record is built from its `Values`
// (designated initializers name the members; a member left out takes the value "built in code"). Read
// members through the accessors; copy with changes through `ToValues()`. The JSON contracts follow the
// declarations below; their rules are in Morvantel.Platform/Json/JsonContract.h.

#include "Morvantel.Cli.Core/Records/EvalVerdictRecords.h"
#include "Morvantel.Cli.Core/Records/RecordKinds.h"

namespace morvantel::core {

// The answer to "PrepareEval". (value record: never null.)
class PrepareResult {
 public:
  // The aggregate that holds every member, so a record is built by naming only the members it
  // needs: PrepareResult({.Success = true, .TraceEntries = 3}) leaves Error and CanonicalSessionId
  // empty, and TraceChars, both tool-result counters and BytesSaved at 0.
  struct Values {
    bool Success{};
    core::Text Error{};
    core::Text CanonicalSessionId{};
    std::int32_t TraceEntries{};
    std::int32_t TraceChars{};
    std::int32_t ToolResultsTotal{};
    std::int32_t ToolResultsTruncated{};
    // Held as 64-bit while the four counters above are 32-bit, so a total past 2,147,483,647 still
    // fits.
    std::int64_t BytesSaved{};
    // Defaulted, so it compares every member in declaration order; a member added to Values joins
    // the comparison with no further code.
    bool operator==(const Values&) const = default;
  };

  // Takes Values by value and moves it into v_. It is not explicit, so a Values converts to a
  // PrepareResult wherever one is expected; the same holds for every record in these files.
  PrepareResult(Values values) : v_(std::move(values)) {}
  // Returns a reference into this record that is valid only while the record lives. To change one
  // member, copy first: auto v = r.ToValues(); v.Success = false; PrepareResult
  // changed(std::move(v));
  const Values& ToValues() const noexcept { return v_; }
  bool Success() const noexcept { return v_.Success; }
  const core::Text& Error() const noexcept { return v_.Error; }
  const core::Text& CanonicalSessionId() const noexcept { return v_.CanonicalSessionId; }
  std::int32_t TraceEntries() const noexcept { return v_.TraceEntries; }
  std::int32_t TraceChars() const noexcept { return v_.TraceChars; }
  std::int32_t ToolResultsTotal() const noexcept { return v_.ToolResultsTotal; }
  std::int32_t ToolResultsTruncated() const noexcept { return v_.ToolResultsTruncated; }
  std::int64_t BytesSaved() const noexcept { return v_.BytesSaved; }
  // Equal exactly when all eight members of the wrapped Values are equal.
  bool operator==(const PrepareResult&) const = default;

 private:
  // No member function changes v_ after construction; only assigning a whole record over this one
  // replaces it.
  Values v_;
};

// The answer to "RunQuestion". (value record: never null.)
class QuestionResult {
 public:
  struct Values {
    bool Success{};
    // An optional verdict record, not a Text. A default-built result holds no verdict; when one is
    // present it is the full EvalQuestionVerdict, which has its own Verdict text.
    std::optional<core::EvalQuestionVerdict> Verdict{};
    core::Text Error{};
    // Token counts are 64-bit, unlike the 32-bit counters of PrepareResult.
    std::int64_t InputTokens{};
    std::int64_t OutputTokens{};
    bool operator==(const Values&) const = default;
  };

  QuestionResult(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  bool Success() const noexcept { return v_.Success; }
  // Returns the optional itself. Test has_value() before dereferencing, because nothing in this
  // record ties a present verdict to Success.
  const std::optional<core::EvalQuestionVerdict>& Verdict() const noexcept { return v_.Verdict; }
  const core::Text& Error() const noexcept { return v_.Error; }
  std::int64_t InputTokens() const noexcept { return v_.InputTokens; }
  std::int64_t OutputTokens() const noexcept { return v_.OutputTokens; }
  bool operator==(const QuestionResult&) const = default;

 private:
  Values v_;
};

// The answer to "FinalizeEval". (value record: never null.)
class FinalizeResult {
 public:
  struct Values {
    bool Success{};
    core::Text Error{};
    // The run aggregate, when present. SessionEvalCompletedPayload is a reference record, hence
    // the std::optional, and a default-built result holds none.
    std::optional<core::SessionEvalCompletedPayload> Aggregate{};
    bool operator==(const Values&) const = default;
  };

  FinalizeResult(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  bool Success() const noexcept { return v_.Success; }
  const core::Text& Error() const noexcept { return v_.Error; }
  const std::optional<core::SessionEvalCompletedPayload>& Aggregate() const noexcept { return v_.Aggregate; }
  bool operator==(const FinalizeResult&) const = default;

 private:
  Values v_;
};

// Progress event "EvalStarted". (value record: never null.)
class EvalStarted {
 public:
  struct Values {
    core::Text EvalRunId{};
    core::Text SessionId{};
    core::Text JudgeModel{};
    std::int32_t TotalQuestions{};
    bool operator==(const Values&) const = default;
  };

  EvalStarted(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& EvalRunId() const noexcept { return v_.EvalRunId; }
  const core::Text& SessionId() const noexcept { return v_.SessionId; }
  const core::Text& JudgeModel() const noexcept { return v_.JudgeModel; }
  std::int32_t TotalQuestions() const noexcept { return v_.TotalQuestions; }
  bool operator==(const EvalStarted&) const = default;

 private:
  Values v_;
};

// Progress event "EvalQuestionStarted". (value record: never null.)
class EvalQuestionStarted {
 public:
  struct Values {
    core::Text EvalRunId{};
    core::Text SessionId{};
    // Index and Total appear in all three per-question events, so each event carries its own
    // position and count without needing EvalStarted.
    std::int32_t Index{};
    std::int32_t Total{};
    core::Text Category{};
    core::Text QuestionId{};
    bool operator==(const Values&) const = default;
  };

  EvalQuestionStarted(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& EvalRunId() const noexcept { return v_.EvalRunId; }
  const core::Text& SessionId() const noexcept { return v_.SessionId; }
  std::int32_t Index() const noexcept { return v_.Index; }
  std::int32_t Total() const noexcept { return v_.Total; }
  const core::Text& Category() const noexcept { return v_.Category; }
  const core::Text& QuestionId() const noexcept { return v_.QuestionId; }
  bool operator==(const EvalQuestionStarted&) const = default;

 private:
  Values v_;
};

// Progress event "EvalQuestionCompleted" (`Verdict` is the verdict word). (value record: never null.)
class EvalQuestionCompleted {
 public:
  struct Values {
    core::Text EvalRunId{};
    core::Text SessionId{};
    std::int32_t Index{};
    std::int32_t Total{};
    core::Text Category{};
    core::Text QuestionId{};
    // The per-question score. This event has no Finding, Evidence or Recommendation, so only the
    // score and the verdict word of the full EvalQuestionVerdict travel here.
    std::int32_t Score{};
    // Same name as QuestionResult::Verdict but a Text, not a record. To fill it from an
    // EvalQuestionVerdict, take that record's Verdict() text.
    core::Text Verdict{};
    bool operator==(const Values&) const = default;
  };

  EvalQuestionCompleted(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& EvalRunId() const noexcept { return v_.EvalRunId; }
  const core::Text& SessionId() const noexcept { return v_.SessionId; }
  std::int32_t Index() const noexcept { return v_.Index; }
  std::int32_t Total() const noexcept { return v_.Total; }
  const core::Text& Category() const noexcept { return v_.Category; }
  const core::Text& QuestionId() const noexcept { return v_.QuestionId; }
  std::int32_t Score() const noexcept { return v_.Score; }
  const core::Text& Verdict() const noexcept { return v_.Verdict; }
  bool operator==(const EvalQuestionCompleted&) const = default;

 private:
  Values v_;
};

// Progress event "EvalQuestionFailed". (value record: never null.)
class EvalQuestionFailed {
 public:
  struct Values {
    core::Text EvalRunId{};
    core::Text SessionId{};
    std::int32_t Index{};
    std::int32_t Total{};
    core::Text Category{};
    core::Text QuestionId{};
    // Takes the place of Score and Verdict in the completed event; the first six members match
    // EvalQuestionStarted in name and order.
    core::Text Reason{};
    bool operator==(const Values&) const = default;
  };

  EvalQuestionFailed(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& EvalRunId() const noexcept { return v_.EvalRunId; }
  const core::Text& SessionId() const noexcept { return v_.SessionId; }
  std::int32_t Index() const noexcept { return v_.Index; }
  std::int32_t Total() const noexcept { return v_.Total; }
  const core::Text& Category() const noexcept { return v_.Category; }
  const core::Text& QuestionId() const noexcept { return v_.QuestionId; }
  const core::Text& Reason() const noexcept { return v_.Reason; }
  bool operator==(const EvalQuestionFailed&) const = default;

 private:
  Values v_;
};

// Progress event "EvalFinished". (value record: never null.)
class EvalFinished {
 public:
  struct Values {
    core::Text EvalRunId{};
    core::Text SessionId{};
    // Of the two run-level endings, only EvalFinished carries a score and a summary; EvalFailed
    // carries a Reason instead.
    std::int32_t OverallScore{};
    core::Text Summary{};
    bool operator==(const Values&) const = default;
  };

  EvalFinished(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& EvalRunId() const noexcept { return v_.EvalRunId; }
  const core::Text& SessionId() const noexcept { return v_.SessionId; }
  std::int32_t OverallScore() const noexcept { return v_.OverallScore; }
  const core::Text& Summary() const noexcept { return v_.Summary; }
  bool operator==(const EvalFinished&) const = default;

 private:
  Values v_;
};

// Progress event "EvalFailed". (value record: never null.)
class EvalFailed {
 public:
  struct Values {
    core::Text EvalRunId{};
    core::Text SessionId{};
    core::Text Reason{};
    bool operator==(const Values&) const = default;
  };

  EvalFailed(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& EvalRunId() const noexcept { return v_.EvalRunId; }
  const core::Text& SessionId() const noexcept { return v_.SessionId; }
  const core::Text& Reason() const noexcept { return v_.Reason; }
  bool operator==(const EvalFailed&) const = default;

 private:
  Values v_;
};

// Progress event "EvalRetrospectiveStarted" (`session_id` first). (value record: never null.)
class EvalRetrospectiveStarted {
 public:
  struct Values {
    // Declared before EvalRunId, the reverse of the other event records. Positional code, such as
    // a structured binding over Values, would therefore see the two identifiers swapped.
    core::Text SessionId{};
    core::Text EvalRunId{};
    bool operator==(const Values&) const = default;
  };

  EvalRetrospectiveStarted(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& SessionId() const noexcept { return v_.SessionId; }
  const core::Text& EvalRunId() const noexcept { return v_.EvalRunId; }
  bool operator==(const EvalRetrospectiveStarted&) const = default;

 private:
  Values v_;
};

// Progress event "EvalRetrospectiveCompleted" (`session_id` first). (value record: never null.)
class EvalRetrospectiveCompleted {
 public:
  struct Values {
    core::Text SessionId{};
    core::Text EvalRunId{};
    bool operator==(const Values&) const = default;
  };

  EvalRetrospectiveCompleted(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& SessionId() const noexcept { return v_.SessionId; }
  const core::Text& EvalRunId() const noexcept { return v_.EvalRunId; }
  bool operator==(const EvalRetrospectiveCompleted&) const = default;

 private:
  Values v_;
};

// Progress event "EvalRetrospectiveFailed" (`session_id` first). (value record: never null.)
class EvalRetrospectiveFailed {
 public:
  struct Values {
    core::Text SessionId{};
    core::Text EvalRunId{};
    // Only the failed retrospective event adds a Reason; the started and completed events hold
    // just the two identifiers.
    core::Text Reason{};
    bool operator==(const Values&) const = default;
  };

  EvalRetrospectiveFailed(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& SessionId() const noexcept { return v_.SessionId; }
  const core::Text& EvalRunId() const noexcept { return v_.EvalRunId; }
  const core::Text& Reason() const noexcept { return v_.Reason; }
  bool operator==(const EvalRetrospectiveFailed&) const = default;

 private:
  Values v_;
};

}  // namespace morvantel::core

namespace morvantel::platform::json {

// Each specialization pairs a record with RecordKind::Value, in line with the value-record note on
// its class, and names it through TypeName. Every Field pairs a pointer to a Values member with a
// name.
template <>
struct JsonContract<core::PrepareResult> : RecordContractBase<core::PrepareResult, RecordKind::Value> {
  static constexpr std::string_view TypeName = "PrepareResult";
  // The eight Fields follow the Values declaration order, and none sets an option such as
  // Required. A member added to Values needs its own Field here to become part of the contract.
  static constexpr auto Members = std::tuple{
      Field<&Values::Success>("Success"),
      Field<&Values::Error>("Error"),
      Field<&Values::CanonicalSessionId>("CanonicalSessionId"),
      Field<&Values::TraceEntries>("TraceEntries"),
      Field<&Values::TraceChars>("TraceChars"),
      Field<&Values::ToolResultsTotal>("ToolResultsTotal"),
      Field<&Values::ToolResultsTruncated>("ToolResultsTruncated"),
      Field<&Values::BytesSaved>("BytesSaved"),
  };
};

template <>
struct JsonContract<core::QuestionResult> : RecordContractBase<core::QuestionResult, RecordKind::Value> {
  static constexpr std::string_view TypeName = "QuestionResult";
  // Verdict is listed like the scalar members even though it holds an optional
  // EvalQuestionVerdict, whose own contract in EvalVerdictRecords.h marks five members Required.
  static constexpr auto Members = std::tuple{
      Field<&Values::Success>("Success"),
      Field<&Values::Verdict>("Verdict"),
      Field<&Values::Error>("Error"),
      Field<&Values::InputTokens>("InputTokens"),
      Field<&Values::OutputTokens>("OutputTokens"),
  };
};

template <>
struct JsonContract<core::FinalizeResult> : RecordContractBase<core::FinalizeResult, RecordKind::Value> {
  static constexpr std::string_view TypeName = "FinalizeResult";
  // Aggregate nests SessionEvalCompletedPayload, whose contract marks EvalRunId, JudgeModel,
  // OverallScore and Summary Required.
  static constexpr auto Members = std::tuple{
      Field<&Values::Success>("Success"),
      Field<&Values::Error>("Error"),
      Field<&Values::Aggregate>("Aggregate"),
  };
};

template <>
struct JsonContract<core::EvalStarted> : RecordContractBase<core::EvalStarted, RecordKind::Value> {
  static constexpr std::string_view TypeName = "EvalStarted";
  // TotalQuestions is the only count in EvalStarted; the per-question events use the shorter names
  // Index and Total.
  static constexpr auto Members = std::tuple{
      Field<&Values::EvalRunId>("EvalRunId"),
      Field<&Values::SessionId>("SessionId"),
      Field<&Values::JudgeModel>("JudgeModel"),
      Field<&Values::TotalQuestions>("TotalQuestions"),
  };
};

template <>
struct JsonContract<core::EvalQuestionStarted>
    : RecordContractBase<core::EvalQuestionStarted, RecordKind::Value> {
  static constexpr std::string_view TypeName = "EvalQuestionStarted";
  // Two Fields share each source line, but the tuple order is still the declaration order:
  // EvalRunId, SessionId, Index, Total, Category, QuestionId.
  static constexpr auto Members = std::tuple{
      Field<&Values::EvalRunId>("EvalRunId"), Field<&Values::SessionId>("SessionId"),
      Field<&Values::Index>("Index"),         Field<&Values::Total>("Total"),
      Field<&Values::Category>("Category"),   Field<&Values::QuestionId>("QuestionId"),
  };
};

template <>
struct JsonContract<core::EvalQuestionCompleted>
    : RecordContractBase<core::EvalQuestionCompleted, RecordKind::Value> {
  static constexpr std::string_view TypeName = "EvalQuestionCompleted";
  // The same six Fields as EvalQuestionStarted, then Score, then Verdict, which here is a plain
  // Text field.
  static constexpr auto Members = std::tuple{
      Field<&Values::EvalRunId>("EvalRunId"), Field<&Values::SessionId>("SessionId"),
      Field<&Values::Index>("Index"),         Field<&Values::Total>("Total"),
      Field<&Values::Category>("Category"),   Field<&Values::QuestionId>("QuestionId"),
      Field<&Values::Score>("Score"),         Field<&Values::Verdict>("Verdict"),
  };
};

template <>
struct JsonContract<core::EvalQuestionFailed>
    : RecordContractBase<core::EvalQuestionFailed, RecordKind::Value> {
  static constexpr std::string_view TypeName = "EvalQuestionFailed";
  // The same six Fields as EvalQuestionStarted, then Reason.
  static constexpr auto Members = std::tuple{
      Field<&Values::EvalRunId>("EvalRunId"), Field<&Values::SessionId>("SessionId"),
      Field<&Values::Index>("Index"),         Field<&Values::Total>("Total"),
      Field<&Values::Category>("Category"),   Field<&Values::QuestionId>("QuestionId"),
      Field<&Values::Reason>("Reason"),
  };
};

template <>
struct JsonContract<core::EvalFinished> : RecordContractBase<core::EvalFinished, RecordKind::Value> {
  static constexpr std::string_view TypeName = "EvalFinished";
  // OverallScore and Summary share names with members of SessionEvalCompletedPayload, but nothing
  // in these records links the two.
  static constexpr auto Members = std::tuple{
      Field<&Values::EvalRunId>("EvalRunId"),
      Field<&Values::SessionId>("SessionId"),
      Field<&Values::OverallScore>("OverallScore"),
      Field<&Values::Summary>("Summary"),
  };
};

template <>
struct JsonContract<core::EvalFailed> : RecordContractBase<core::EvalFailed, RecordKind::Value> {
  static constexpr std::string_view TypeName = "EvalFailed";
  // Three Fields with no Score or Summary: a failed run reports only its identifiers and a Reason.
  static constexpr auto Members = std::tuple{
      Field<&Values::EvalRunId>("EvalRunId"),
      Field<&Values::SessionId>("SessionId"),
      Field<&Values::Reason>("Reason"),
  };
};

template <>
struct JsonContract<core::EvalRetrospectiveStarted>
    : RecordContractBase<core::EvalRetrospectiveStarted, RecordKind::Value> {
  static constexpr std::string_view TypeName = "EvalRetrospectiveStarted";
  // SessionId is listed first here and in the other two retrospective contracts, matching their
  // declarations; every other event contract in this file lists EvalRunId first.
  static constexpr auto Members = std::tuple{
      Field<&Values::SessionId>("SessionId"),
      Field<&Values::EvalRunId>("EvalRunId"),
  };
};

template <>
struct JsonContract<core::EvalRetrospectiveCompleted>
    : RecordContractBase<core::EvalRetrospectiveCompleted, RecordKind::Value> {
  static constexpr std::string_view TypeName = "EvalRetrospectiveCompleted";
  static constexpr auto Members = std::tuple{
      Field<&Values::SessionId>("SessionId"),
      Field<&Values::EvalRunId>("EvalRunId"),
  };
};

template <>
struct JsonContract<core::EvalRetrospectiveFailed>
    : RecordContractBase<core::EvalRetrospectiveFailed, RecordKind::Value> {
  static constexpr std::string_view TypeName = "EvalRetrospectiveFailed";
  static constexpr auto Members = std::tuple{
      Field<&Values::SessionId>("SessionId"),
      Field<&Values::EvalRunId>("EvalRunId"),
      Field<&Values::Reason>("Reason"),
  };
};

}  // namespace morvantel::platform::json
