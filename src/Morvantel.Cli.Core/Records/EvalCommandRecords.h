#pragma once
// Evaluation hub commands: read over the hub, never written by the daemon.
// Records are immutable values: every member is set once, when the record is built from its `Values`
// (designated initializers name the members; a member left out takes the value "built in code"). Read
// members through the accessors; copy with changes through `ToValues()`. The JSON contracts follow the
// declarations below; their rules are in Morvantel.Platform/Json/JsonContract.h.

#include "Morvantel.Cli.Core/Records/EvalContextRecords.h"
#include "Morvantel.Cli.Core/Records/EvalVerdictRecords.h"
#include "Morvantel.Cli.Core/Records/RecordKinds.h"

namespace morvantel::core {

// The argument of "PrepareEval". (value record: never null.)
class PrepareEvalCommand {
 public:
  struct Values {
    core::Text EvalRunId{};
    core::Text SessionId{};
    core::Text Model{};
    bool Chain{};
    std::optional<std::int32_t> ThresholdBytes{};
    core::RecordList<core::EvalQuestionDto> Questions{};
    bool operator==(const Values&) const = default;
  };

  PrepareEvalCommand(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& EvalRunId() const noexcept { return v_.EvalRunId; }
  const core::Text& SessionId() const noexcept { return v_.SessionId; }
  const core::Text& Model() const noexcept { return v_.Model; }
  bool Chain() const noexcept { return v_.Chain; }
  const std::optional<std::int32_t>& ThresholdBytes() const noexcept { return v_.ThresholdBytes; }
  const core::RecordList<core::EvalQuestionDto>& Questions() const noexcept { return v_.Questions; }
  bool operator==(const PrepareEvalCommand&) const = default;

 private:
  Values v_;
};

// The argument of "RunQuestion". (value record: never null.)
class RunQuestionCommand {
 public:
  struct Values {
    core::Text EvalRunId{};
    std::optional<core::EvalQuestionDto> Question{};
    std::int32_t Index{};
    std::int32_t Total{};
    bool operator==(const Values&) const = default;
  };

  RunQuestionCommand(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& EvalRunId() const noexcept { return v_.EvalRunId; }
  const std::optional<core::EvalQuestionDto>& Question() const noexcept { return v_.Question; }
  std::int32_t Index() const noexcept { return v_.Index; }
  std::int32_t Total() const noexcept { return v_.Total; }
  bool operator==(const RunQuestionCommand&) const = default;

 private:
  Values v_;
};

// The argument of "FinalizeEval". (value record: never null.)
class FinalizeEvalCommand {
 public:
  struct Values {
    core::Text EvalRunId{};
    core::RecordList<core::EvalQuestionVerdict> Verdicts{};
    core::Text Model{};
    bool operator==(const Values&) const = default;
  };

  FinalizeEvalCommand(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& EvalRunId() const noexcept { return v_.EvalRunId; }
  const core::RecordList<core::EvalQuestionVerdict>& Verdicts() const noexcept { return v_.Verdicts; }
  const core::Text& Model() const noexcept { return v_.Model; }
  bool operator==(const FinalizeEvalCommand&) const = default;

 private:
  Values v_;
};

// The argument of "CancelEval". (value record: never null.)
class CancelEvalCommand {
 public:
  struct Values {
    core::Text EvalRunId{};
    bool operator==(const Values&) const = default;
  };

  CancelEvalCommand(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& EvalRunId() const noexcept { return v_.EvalRunId; }
  bool operator==(const CancelEvalCommand&) const = default;

 private:
  Values v_;
};

}  // namespace morvantel::core

namespace morvantel::platform::json {

template <>
struct JsonContract<core::PrepareEvalCommand>
    : RecordContractBase<core::PrepareEvalCommand, RecordKind::Value> {
  static constexpr std::string_view TypeName = "PrepareEvalCommand";
  static constexpr auto Members = std::tuple{
      Field<&Values::EvalRunId>("EvalRunId"),
      Field<&Values::SessionId>("SessionId"),
      Field<&Values::Model>("Model"),
      Field<&Values::Chain>("Chain"),
      Field<&Values::ThresholdBytes>("ThresholdBytes"),
      Field<&Values::Questions>("Questions"),
  };
};

template <>
struct JsonContract<core::RunQuestionCommand>
    : RecordContractBase<core::RunQuestionCommand, RecordKind::Value> {
  static constexpr std::string_view TypeName = "RunQuestionCommand";
  static constexpr auto Members = std::tuple{
      Field<&Values::EvalRunId>("EvalRunId"),
      Field<&Values::Question>("Question"),
      Field<&Values::Index>("Index"),
      Field<&Values::Total>("Total"),
  };
};

template <>
struct JsonContract<core::FinalizeEvalCommand>
    : RecordContractBase<core::FinalizeEvalCommand, RecordKind::Value> {
  static constexpr std::string_view TypeName = "FinalizeEvalCommand";
  static constexpr auto Members = std::tuple{
      Field<&Values::EvalRunId>("EvalRunId"),
      Field<&Values::Verdicts>("Verdicts"),
      Field<&Values::Model>("Model"),
  };
};

template <>
struct JsonContract<core::CancelEvalCommand>
    : RecordContractBase<core::CancelEvalCommand, RecordKind::Value> {
  static constexpr std::string_view TypeName = "CancelEvalCommand";
  static constexpr auto Members = std::tuple{
      Field<&Values::EvalRunId>("EvalRunId"),
  };
};

}  // namespace morvantel::platform::json
