/*
 * Declares the four reference records that make up a finished run's aggregate, nested three levels
 * deep. SessionEvalCompletedPayload holds a list of EvalCategoryResult, each category holds a list
 * of EvalQuestionVerdict, and the payload also holds an optional EvalRetrospective and a list of
 * EvalFactSnapshotPayload from EvalContextRecords.h. Lists are built with std::in_place and the
 * optional retrospective with {}, so a default-built payload starts with each list built in place
 * and no retrospective. The contracts that follow mark some members Required, which the contracts
 * in EvalResultRecords.h and HubRecords.h never do.
 */
#pragma once
// Verdict and result records.
// Records are immutable values: every member is set once, when the record is built from its `Values`
// (designated initializers name the members; a member left out takes the value "built in code"). Read
// members through the accessors; copy with changes through `ToValues()`. The JSON contracts follow the
// declarations below; their rules are in Morvantel.Platform/Json/JsonContract.h.

#include "Morvantel.Cli.Core/Records/EvalContextRecords.h"
#include "Morvantel.Cli.Core/Records/RecordKinds.h"

namespace morvantel::core {

// The verdict on one question. (reference record: may be null, held as std::optional.)
class EvalQuestionVerdict {
 public:
  struct Values {
    core::Text Category{};
    core::Text QuestionId{};
    // A 32-bit score. The category and run scores below are 32-bit as well, and nothing here
    // derives one score from the others.
    std::int32_t Score{};
    core::Text Verdict{};
    core::Text Finding{};
    core::Text Evidence{};
    core::Text Recommendation{};
    // Optional, so an absent tool count differs from a count of 0; a default-built verdict holds
    // none.
    std::optional<std::int32_t> ToolsUsed{};
    bool operator==(const Values&) const = default;
  };

  EvalQuestionVerdict(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& Category() const noexcept { return v_.Category; }
  const core::Text& QuestionId() const noexcept { return v_.QuestionId; }
  std::int32_t Score() const noexcept { return v_.Score; }
  const core::Text& Verdict() const noexcept { return v_.Verdict; }
  const core::Text& Finding() const noexcept { return v_.Finding; }
  const core::Text& Evidence() const noexcept { return v_.Evidence; }
  const core::Text& Recommendation() const noexcept { return v_.Recommendation; }
  const std::optional<std::int32_t>& ToolsUsed() const noexcept { return v_.ToolsUsed; }
  bool operator==(const EvalQuestionVerdict&) const = default;

 private:
  Values v_;
};

// One category of the aggregate. (reference record: may be null, held as std::optional.)
class EvalCategoryResult {
 public:
  struct Values {
    core::Text Name{};
    std::int32_t Score{};
    core::Text Verdict{};
    // Built with std::in_place rather than {}, unlike the TextList members of HubRecords.h. Keep
    // the tag on new list members here so default-built records match the existing ones.
    core::RecordList<core::EvalQuestionVerdict> Questions{std::in_place};
    bool operator==(const Values&) const = default;
  };

  EvalCategoryResult(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& Name() const noexcept { return v_.Name; }
  std::int32_t Score() const noexcept { return v_.Score; }
  const core::Text& Verdict() const noexcept { return v_.Verdict; }
  // Returns the list held inside this record, not a copy, so it lives only as long as the category
  // does.
  const core::RecordList<core::EvalQuestionVerdict>& Questions() const noexcept { return v_.Questions; }
  bool operator==(const EvalCategoryResult&) const = default;

 private:
  Values v_;
};

// The judge's retrospective over a run. (reference record: may be null, held as std::optional.)
class EvalRetrospective {
 public:
  struct Values {
    core::Text OverallSummary{};
    // All three lists start built in place, so a retrospective given only an OverallSummary keeps
    // them empty.
    core::TextList Strengths{std::in_place};
    core::TextList Issues{std::in_place};
    core::TextList Suggestions{std::in_place};
    bool operator==(const Values&) const = default;
  };

  EvalRetrospective(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& OverallSummary() const noexcept { return v_.OverallSummary; }
  const core::TextList& Strengths() const noexcept { return v_.Strengths; }
  const core::TextList& Issues() const noexcept { return v_.Issues; }
  const core::TextList& Suggestions() const noexcept { return v_.Suggestions; }
  bool operator==(const EvalRetrospective&) const = default;

 private:
  Values v_;
};

// The aggregate of a run (body of POST evals, `aggregate` of `FinalizeResult`). (reference record: may be
// null, held as std::optional.)
class SessionEvalCompletedPayload {
 public:
  struct Values {
    core::Text EvalRunId{};
    core::Text JudgeModel{};
    core::RecordList<core::EvalCategoryResult> Categories{std::in_place};
    // Stored as given; nothing in this record computes it from the category scores.
    std::int32_t OverallScore{};
    core::Text Summary{};
    // Optional, so a payload can leave out the retrospective; a default-built payload holds none.
    std::optional<core::EvalRetrospective> Retrospective{};
    // The snapshot records come from EvalContextRecords.h, and like Categories the list is built
    // in place.
    core::RecordList<core::EvalFactSnapshotPayload> FactsUsed{std::in_place};
    bool operator==(const Values&) const = default;
  };

  SessionEvalCompletedPayload(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& EvalRunId() const noexcept { return v_.EvalRunId; }
  const core::Text& JudgeModel() const noexcept { return v_.JudgeModel; }
  const core::RecordList<core::EvalCategoryResult>& Categories() const noexcept { return v_.Categories; }
  std::int32_t OverallScore() const noexcept { return v_.OverallScore; }
  const core::Text& Summary() const noexcept { return v_.Summary; }
  const std::optional<core::EvalRetrospective>& Retrospective() const noexcept { return v_.Retrospective; }
  const core::RecordList<core::EvalFactSnapshotPayload>& FactsUsed() const noexcept { return v_.FactsUsed; }
  bool operator==(const SessionEvalCompletedPayload&) const = default;

 private:
  Values v_;
};

}  // namespace morvantel::core

namespace morvantel::platform::json {

template <>
struct JsonContract<core::EvalQuestionVerdict>
    : RecordContractBase<core::EvalQuestionVerdict, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "EvalQuestionVerdict";
  // Category, QuestionId, Score, Verdict and Finding are marked Required; Evidence, Recommendation
  // and the optional ToolsUsed are not.
  static constexpr auto Members = std::tuple{
      Field<&Values::Category>("Category", {.Required = true}),
      Field<&Values::QuestionId>("QuestionId", {.Required = true}),
      Field<&Values::Score>("Score", {.Required = true}),
      Field<&Values::Verdict>("Verdict", {.Required = true}),
      Field<&Values::Finding>("Finding", {.Required = true}),
      Field<&Values::Evidence>("Evidence"),
      Field<&Values::Recommendation>("Recommendation"),
      Field<&Values::ToolsUsed>("ToolsUsed"),
  };
};

template <>
struct JsonContract<core::EvalCategoryResult>
    : RecordContractBase<core::EvalCategoryResult, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "EvalCategoryResult";
  // Questions is the one member left without Required.
  static constexpr auto Members = std::tuple{
      Field<&Values::Name>("Name", {.Required = true}),
      Field<&Values::Score>("Score", {.Required = true}),
      Field<&Values::Verdict>("Verdict", {.Required = true}),
      Field<&Values::Questions>("Questions"),
  };
};

template <>
struct JsonContract<core::EvalRetrospective>
    : RecordContractBase<core::EvalRetrospective, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "EvalRetrospective";
  // OverallSummary is the only Field in these files with a FixedName option, set to "overall", and
  // it is also Required; the three lists take no options.
  static constexpr auto Members = std::tuple{
      Field<&Values::OverallSummary>("OverallSummary", {.Required = true, .FixedName = "overall"}),
      Field<&Values::Strengths>("Strengths"),
      Field<&Values::Issues>("Issues"),
      Field<&Values::Suggestions>("Suggestions"),
  };
};

template <>
struct JsonContract<core::SessionEvalCompletedPayload>
    : RecordContractBase<core::SessionEvalCompletedPayload, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "SessionEvalCompletedPayload";
  // Categories, Retrospective and FactsUsed are left without Required; the other four members are
  // marked Required.
  static constexpr auto Members = std::tuple{
      Field<&Values::EvalRunId>("EvalRunId", {.Required = true}),
      Field<&Values::JudgeModel>("JudgeModel", {.Required = true}),
      Field<&Values::Categories>("Categories"),
      Field<&Values::OverallScore>("OverallScore", {.Required = true}),
      Field<&Values::Summary>("Summary", {.Required = true}),
      Field<&Values::Retrospective>("Retrospective"),
      Field<&Values::FactsUsed>("FactsUsed"),
  };
};

}  // namespace morvantel::platform::json
