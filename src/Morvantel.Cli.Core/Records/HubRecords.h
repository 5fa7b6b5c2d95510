/*
 * Declares the records exchanged with the hub around agent runs: the server's commands and
 * answers, the daemon's registration and agent notices, three agent-run events and the answer to
 * EndAgentSession, plus the LaunchKind enum that LaunchAgentCommand carries. Twelve are value
 * records and four, the three agent-run events and EndAgentSessionResult, are reference records;
 * each wraps a Values aggregate the same way the eval records do. LaunchAgentCommand is the only
 * record that nests another, holding ReviewLaunchInfo in a std::optional. The contracts list their
 * Fields in declaration order with no options, and JsonEnumNames gives LaunchKind its name table.
 */
#pragma once
// Hub and agent-run records. No member is required; over the hub names are matched
// ignoring letter case. Records are immutable values: every member is set once, when the record is built from
// its `Values` (designated initializers name the members; a member left out takes the value "built in code").
// Read members through the accessors; copy with changes through `ToValues()`. The JSON contracts follow the
// declarations below; their rules are in Morvantel.Platform/Json/JsonContract.h.

#include "Morvantel.Cli.Core/Records/RecordKinds.h"

namespace morvantel::core {

// How the agent is launched: an ordinary launch or a pull-request review. Written as the member name,
// read from a name in any letter case or an integer (other integers are kept and are not `Review`).
enum class LaunchKind : std::int32_t { Default = 0, Review = 1 };

// The pull request of a review launch (only inside `LaunchAgentCommand`). (value record: never null.)
class ReviewLaunchInfo {
 public:
  struct Values {
    core::Text Owner{};
    core::Text Repo{};
    // A plain 32-bit number that defaults to 0; nothing here checks that it names an existing pull
    // request.
    std::int32_t PrNumber{};
    bool operator==(const Values&) const = default;
  };

  // Although this is a value record, LaunchAgentCommand holds it inside std::optional, so a launch
  // command can hold none.
  ReviewLaunchInfo(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& Owner() const noexcept { return v_.Owner; }
  const core::Text& Repo() const noexcept { return v_.Repo; }
  std::int32_t PrNumber() const noexcept { return v_.PrNumber; }
  bool operator==(const ReviewLaunchInfo&) const = default;

 private:
  Values v_;
};

// The server's order to start one agent (argument of `LaunchAgent`). (value record: never null.)
class LaunchAgentCommand {
 public:
  // The same AgentId member appears in SendInputCommand, ResizeTerminalCommand, AgentRegistered,
  // AgentStatusChanged, AgentUnregistered, LaunchFailed and TerminalOutput.
  struct Values {
    core::Text AgentId{};
    core::Text Prompt{};
    core::Text Model{};
    core::Text Effort{};
    core::Text RepoPath{};
    // Left at {} like every list in this file, unlike the std::in_place lists of the eval verdict
    // records.
    core::TextList Tools{};
    core::TextList AttachmentIds{};
    // Free text. DaemonConnect::SupportedVendors is a list of such texts, but nothing here checks
    // one against the other.
    core::Text Vendor{};
    // Defaults to LaunchKind::Default, value 0, when left out of the initializer.
    core::LaunchKind Kind{};
    // Independent of Kind: nothing in this record requires Review to be present when Kind is
    // Review or absent otherwise, so each is read on its own.
    std::optional<core::ReviewLaunchInfo> Review{};
    core::Text BaseRef{};
    bool operator==(const Values&) const = default;
  };

  LaunchAgentCommand(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& AgentId() const noexcept { return v_.AgentId; }
  const core::Text& Prompt() const noexcept { return v_.Prompt; }
  const core::Text& Model() const noexcept { return v_.Model; }
  const core::Text& Effort() const noexcept { return v_.Effort; }
  const core::Text& RepoPath() const noexcept { return v_.RepoPath; }
  const core::TextList& Tools() const noexcept { return v_.Tools; }
  const core::TextList& AttachmentIds() const noexcept { return v_.AttachmentIds; }
  const core::Text& Vendor() const noexcept { return v_.Vendor; }
  core::LaunchKind Kind() const noexcept { return v_.Kind; }
  const std::optional<core::ReviewLaunchInfo>& Review() const noexcept { return v_.Review; }
  const core::Text& BaseRef() const noexcept { return v_.BaseRef; }
  bool operator==(const LaunchAgentCommand&) const = default;

 private:
  Values v_;
};

// Input typed for an agent (argument of `SendInput`). (value record: never null.)
class SendInputCommand {
 public:
  // Shares the AgentId and AttachmentIds members of LaunchAgentCommand and holds the typed input
  // in Text.
  struct Values {
    core::Text AgentId{};
    // This member is named Text, which hides the type core::Text within this struct from here on.
    // Any later use of the type in it, or in the class after the accessor Text(), must be written
    // core::Text, as the accessor itself is.
    core::Text Text{};
    core::TextList AttachmentIds{};
    bool operator==(const Values&) const = default;
  };

  SendInputCommand(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& AgentId() const noexcept { return v_.AgentId; }
  const core::Text& Text() const noexcept { return v_.Text; }
  const core::TextList& AttachmentIds() const noexcept { return v_.AttachmentIds; }
  bool operator==(const SendInputCommand&) const = default;

 private:
  Values v_;
};

// New size of an agent's terminal (argument of `ResizeTerminal`). (value record: never null.)
class ResizeTerminalCommand {
 public:
  struct Values {
    core::Text AgentId{};
    // Cols and Rows are stored as given; this record neither bounds them nor rejects 0 or negative
    // sizes.
    std::int32_t Cols{};
    std::int32_t Rows{};
    bool operator==(const Values&) const = default;
  };

  ResizeTerminalCommand(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& AgentId() const noexcept { return v_.AgentId; }
  std::int32_t Cols() const noexcept { return v_.Cols; }
  std::int32_t Rows() const noexcept { return v_.Rows; }
  bool operator==(const ResizeTerminalCommand&) const = default;

 private:
  Values v_;
};

// Which local repository belongs to a repository on the code host (argument of `FindRepoForRemote`). (value
// record: never null.)
class FindRepoForRemoteRequest {
 public:
  // Owner and Repo share their names with the members of ReviewLaunchInfo, but the two records are
  // separate types with no conversion between them.
  struct Values {
    core::Text Owner{};
    core::Text Repo{};
    core::TextList CandidatePaths{};
    bool operator==(const Values&) const = default;
  };

  FindRepoForRemoteRequest(Values values) : v_(std::move(values)) {}
  // Returns a const reference for reading or copying. TakeValues below can only be called on an
  // rvalue, as in std::move(request).TakeValues(), so it is used once the request itself is no
  // longer needed.
  const Values& ToValues() const noexcept { return v_; }
  // The members themselves, for a reader that takes over a long candidate list.
  Values TakeValues() && noexcept { return std::move(v_); }
  const core::Text& Owner() const noexcept { return v_.Owner; }
  const core::Text& Repo() const noexcept { return v_.Repo; }
  // After TakeValues, the request's own members are in a moved-from state, so read CandidatePaths
  // from the returned Values, not from here.
  const core::TextList& CandidatePaths() const noexcept { return v_.CandidatePaths; }
  bool operator==(const FindRepoForRemoteRequest&) const = default;

 private:
  Values v_;
};

// The server's answer to a tool-permission request; the raw members are handed on unchanged. (value record:
// never null.)
class PermissionDecision {
 public:
  struct Values {
    // Free text; nothing here limits it to a set of words.
    core::Text Behavior{};
    // Raw JSON held in std::optional, so an absent member differs from any JSON value, null
    // included; this record does not look inside it.
    std::optional<core::JsonValue> ApplyPermissions{};
    std::optional<core::JsonValue> UpdatedInput{};
    bool operator==(const Values&) const = default;
  };

  PermissionDecision(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& Behavior() const noexcept { return v_.Behavior; }
  const std::optional<core::JsonValue>& ApplyPermissions() const noexcept { return v_.ApplyPermissions; }
  const std::optional<core::JsonValue>& UpdatedInput() const noexcept { return v_.UpdatedInput; }
  bool operator==(const PermissionDecision&) const = default;

 private:
  Values v_;
};

// The daemon's registration (argument of `DaemonConnect`). (value record: never null.)
class DaemonConnect {
 public:
  struct Values {
    core::Text Name{};
    core::Text Platform{};
    core::TextList RepoPaths{};
    // Defaults to 0 when left out; the record does not bound it.
    std::int32_t MaxAgents{};
    core::TextList LiveAgentIds{};
    // InstanceId and Version are free text; nothing here checks their form.
    core::Text InstanceId{};
    core::Text Version{};
    core::TextList SupportedVendors{};
    bool operator==(const Values&) const = default;
  };

  DaemonConnect(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& Name() const noexcept { return v_.Name; }
  const core::Text& Platform() const noexcept { return v_.Platform; }
  const core::TextList& RepoPaths() const noexcept { return v_.RepoPaths; }
  std::int32_t MaxAgents() const noexcept { return v_.MaxAgents; }
  const core::TextList& LiveAgentIds() const noexcept { return v_.LiveAgentIds; }
  const core::Text& InstanceId() const noexcept { return v_.InstanceId; }
  const core::Text& Version() const noexcept { return v_.Version; }
  const core::TextList& SupportedVendors() const noexcept { return v_.SupportedVendors; }
  bool operator==(const DaemonConnect&) const = default;

 private:
  Values v_;
};

// An agent has started, or is announced again after a reconnect. (value record: never null.)
class AgentRegistered {
 public:
  // The same five members as the first five of LaunchAgentCommand, without tools, attachments,
  // vendor, kind, review or base ref.
  struct Values {
    core::Text AgentId{};
    core::Text Prompt{};
    core::Text Model{};
    core::Text Effort{};
    core::Text RepoPath{};
    bool operator==(const Values&) const = default;
  };

  AgentRegistered(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& AgentId() const noexcept { return v_.AgentId; }
  const core::Text& Prompt() const noexcept { return v_.Prompt; }
  const core::Text& Model() const noexcept { return v_.Model; }
  const core::Text& Effort() const noexcept { return v_.Effort; }
  const core::Text& RepoPath() const noexcept { return v_.RepoPath; }
  bool operator==(const AgentRegistered&) const = default;

 private:
  Values v_;
};

// An agent's status ("Starting", "Running", "Completed", "Failed"). (value record: never null.)
class AgentStatusChanged {
 public:
  struct Values {
    core::Text AgentId{};
    // Free text, not an enum like LaunchKind, so a status outside the four listed above is stored
    // unchanged.
    core::Text Status{};
    core::Text SessionId{};
    bool operator==(const Values&) const = default;
  };

  AgentStatusChanged(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& AgentId() const noexcept { return v_.AgentId; }
  const core::Text& Status() const noexcept { return v_.Status; }
  const core::Text& SessionId() const noexcept { return v_.SessionId; }
  bool operator==(const AgentStatusChanged&) const = default;

 private:
  Values v_;
};

// An agent is gone. (value record: never null.)
class AgentUnregistered {
 public:
  // A single AgentId, so two notices are equal exactly when their AgentId texts are equal.
  struct Values {
    core::Text AgentId{};
    bool operator==(const Values&) const = default;
  };

  AgentUnregistered(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& AgentId() const noexcept { return v_.AgentId; }
  bool operator==(const AgentUnregistered&) const = default;

 private:
  Values v_;
};

// A launch could not be completed. (value record: never null.)
class LaunchFailed {
 public:
  struct Values {
    core::Text AgentId{};
    // Free-text reason; the record is keyed only by AgentId, like AgentUnregistered.
    core::Text Reason{};
    bool operator==(const Values&) const = default;
  };

  LaunchFailed(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& AgentId() const noexcept { return v_.AgentId; }
  const core::Text& Reason() const noexcept { return v_.Reason; }
  bool operator==(const LaunchFailed&) const = default;

 private:
  Values v_;
};

// One piece of an agent's terminal output, Base64 (argument of `SendTerminalOutput`). (value record: never
// null.)
class TerminalOutput {
 public:
  struct Values {
    core::Text AgentId{};
    // Stays Base64 text in this record; nothing here encodes or decodes it.
    core::Text Base64Data{};
    bool operator==(const Values&) const = default;
  };

  TerminalOutput(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& AgentId() const noexcept { return v_.AgentId; }
  const core::Text& Base64Data() const noexcept { return v_.Base64Data; }
  bool operator==(const TerminalOutput&) const = default;

 private:
  Values v_;
};

// Agent-run event: the agent has started. (reference record: may be null, held as std::optional.)
class AgentRunStarted {
 public:
  // Unlike AgentRegistered it has no AgentId, and it adds WorktreePath and Vendor.
  struct Values {
    core::Text Prompt{};
    core::Text Model{};
    core::Text Effort{};
    core::Text RepoPath{};
    core::Text WorktreePath{};
    core::Text Vendor{};
    bool operator==(const Values&) const = default;
  };

  AgentRunStarted(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& Prompt() const noexcept { return v_.Prompt; }
  const core::Text& Model() const noexcept { return v_.Model; }
  const core::Text& Effort() const noexcept { return v_.Effort; }
  const core::Text& RepoPath() const noexcept { return v_.RepoPath; }
  const core::Text& WorktreePath() const noexcept { return v_.WorktreePath; }
  const core::Text& Vendor() const noexcept { return v_.Vendor; }
  bool operator==(const AgentRunStarted&) const = default;

 private:
  Values v_;
};

// Agent-run event: the agent has stopped ("exited", "failed", "user"). (reference record: may be null, held
// as std::optional.)
class AgentRunStopped {
 public:
  struct Values {
    // Free text; the three words in the class comment are not enforced here.
    core::Text Reason{};
    // Optional, so a missing exit code differs from exit code 0; a default-built event holds none.
    std::optional<std::int32_t> ExitCode{};
    bool operator==(const Values&) const = default;
  };

  AgentRunStopped(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& Reason() const noexcept { return v_.Reason; }
  const std::optional<std::int32_t>& ExitCode() const noexcept { return v_.ExitCode; }
  bool operator==(const AgentRunStopped&) const = default;

 private:
  Values v_;
};

// Agent-run event: the agent is still active. (reference record: may be null, held as std::optional.)
class AgentRunHeartbeat {
 public:
  struct Values {
    // The session id is the only member; the heartbeat holds no agent id or timestamp.
    core::Text SessionId{};
    bool operator==(const Values&) const = default;
  };

  AgentRunHeartbeat(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& SessionId() const noexcept { return v_.SessionId; }
  bool operator==(const AgentRunHeartbeat&) const = default;

 private:
  Values v_;
};

// The server's answer to `EndAgentSession`. (reference record: may be null, held as std::optional.)
class EndAgentSessionResult {
 public:
  struct Values {
    // Defaults to false when left out of the initializer.
    bool GenerateWhatsDone{};
    core::Text SessionId{};
    bool operator==(const Values&) const = default;
  };

  EndAgentSessionResult(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  bool GenerateWhatsDone() const noexcept { return v_.GenerateWhatsDone; }
  const core::Text& SessionId() const noexcept { return v_.SessionId; }
  bool operator==(const EndAgentSessionResult&) const = default;

 private:
  Values v_;
};

}  // namespace morvantel::core

namespace morvantel::platform::json {

// LaunchKind gets a name table instead of a JsonContract; an enumerator added to LaunchKind needs
// a pair here to have a name.
template <>
struct JsonEnumNames<core::LaunchKind> {
  static constexpr std::string_view TypeName = "LaunchKind";
  // Each key is wrapped in std::string_view so that std::array deduces pair<string_view,
  // LaunchKind> as its element type rather than pair<const char*, LaunchKind>.
  static constexpr std::array Names = {std::pair{std::string_view("Default"), core::LaunchKind::Default},
                                       std::pair{std::string_view("Review"), core::LaunchKind::Review}};
};

// Serves the optional Review member of LaunchAgentCommand; its three Fields carry no options.
template <>
struct JsonContract<core::ReviewLaunchInfo> : RecordContractBase<core::ReviewLaunchInfo, RecordKind::Value> {
  static constexpr std::string_view TypeName = "ReviewLaunchInfo";
  static constexpr auto Members = std::tuple{
      Field<&Values::Owner>("Owner"),
      Field<&Values::Repo>("Repo"),
      Field<&Values::PrNumber>("PrNumber"),
  };
};

template <>
struct JsonContract<core::LaunchAgentCommand>
    : RecordContractBase<core::LaunchAgentCommand, RecordKind::Value> {
  static constexpr std::string_view TypeName = "LaunchAgentCommand";
  // Eleven Fields in declaration order, with Kind and Review listed as two separate Fields.
  static constexpr auto Members = std::tuple{
      Field<&Values::AgentId>("AgentId"),
      Field<&Values::Prompt>("Prompt"),
      Field<&Values::Model>("Model"),
      Field<&Values::Effort>("Effort"),
      Field<&Values::RepoPath>("RepoPath"),
      Field<&Values::Tools>("Tools"),
      Field<&Values::AttachmentIds>("AttachmentIds"),
      Field<&Values::Vendor>("Vendor"),
      Field<&Values::Kind>("Kind"),
      Field<&Values::Review>("Review"),
      Field<&Values::BaseRef>("BaseRef"),
  };
};

template <>
struct JsonContract<core::SendInputCommand> : RecordContractBase<core::SendInputCommand, RecordKind::Value> {
  static constexpr std::string_view TypeName = "SendInputCommand";
  static constexpr auto Members = std::tuple{
      Field<&Values::AgentId>("AgentId"),
      Field<&Values::Text>("Text"),
      Field<&Values::AttachmentIds>("AttachmentIds"),
  };
};

template <>
struct JsonContract<core::ResizeTerminalCommand>
    : RecordContractBase<core::ResizeTerminalCommand, RecordKind::Value> {
  static constexpr std::string_view TypeName = "ResizeTerminalCommand";
  static constexpr auto Members = std::tuple{
      Field<&Values::AgentId>("AgentId"),
      Field<&Values::Cols>("Cols"),
      Field<&Values::Rows>("Rows"),
  };
};

template <>
struct JsonContract<core::FindRepoForRemoteRequest>
    : RecordContractBase<core::FindRepoForRemoteRequest, RecordKind::Value> {
  static constexpr std::string_view TypeName = "FindRepoForRemoteRequest";
  static constexpr auto Members = std::tuple{
      Field<&Values::Owner>("Owner"),
      Field<&Values::Repo>("Repo"),
      Field<&Values::CandidatePaths>("CandidatePaths"),
  };
};

template <>
struct JsonContract<core::PermissionDecision>
    : RecordContractBase<core::PermissionDecision, RecordKind::Value> {
  static constexpr std::string_view TypeName = "PermissionDecision";
  // ApplyPermissions and UpdatedInput are listed like any other member even though they hold raw
  // JSON.
  static constexpr auto Members = std::tuple{
      Field<&Values::Behavior>("Behavior"),
      Field<&Values::ApplyPermissions>("ApplyPermissions"),
      Field<&Values::UpdatedInput>("UpdatedInput"),
  };
};

template <>
struct JsonContract<core::DaemonConnect> : RecordContractBase<core::DaemonConnect, RecordKind::Value> {
  static constexpr std::string_view TypeName = "DaemonConnect";
  // Eight Fields in declaration order, none with options.
  static constexpr auto Members = std::tuple{
      Field<&Values::Name>("Name"),
      Field<&Values::Platform>("Platform"),
      Field<&Values::RepoPaths>("RepoPaths"),
      Field<&Values::MaxAgents>("MaxAgents"),
      Field<&Values::LiveAgentIds>("LiveAgentIds"),
      Field<&Values::InstanceId>("InstanceId"),
      Field<&Values::Version>("Version"),
      Field<&Values::SupportedVendors>("SupportedVendors"),
  };
};

// Two Fields share some source lines; the order is still AgentId, Prompt, Model, Effort, RepoPath.
template <>
struct JsonContract<core::AgentRegistered> : RecordContractBase<core::AgentRegistered, RecordKind::Value> {
  static constexpr std::string_view TypeName = "AgentRegistered";
  static constexpr auto Members = std::tuple{
      Field<&Values::AgentId>("AgentId"),   Field<&Values::Prompt>("Prompt"),
      Field<&Values::Model>("Model"),       Field<&Values::Effort>("Effort"),
      Field<&Values::RepoPath>("RepoPath"),
  };
};

template <>
struct JsonContract<core::AgentStatusChanged>
    : RecordContractBase<core::AgentStatusChanged, RecordKind::Value> {
  static constexpr std::string_view TypeName = "AgentStatusChanged";
  // Status is a Text member, so unlike Kind it has no JsonEnumNames entry.
  static constexpr auto Members = std::tuple{
      Field<&Values::AgentId>("AgentId"),
      Field<&Values::Status>("Status"),
      Field<&Values::SessionId>("SessionId"),
  };
};

template <>
struct JsonContract<core::AgentUnregistered>
    : RecordContractBase<core::AgentUnregistered, RecordKind::Value> {
  static constexpr std::string_view TypeName = "AgentUnregistered";
  static constexpr auto Members = std::tuple{
      Field<&Values::AgentId>("AgentId"),
  };
};

template <>
struct JsonContract<core::LaunchFailed> : RecordContractBase<core::LaunchFailed, RecordKind::Value> {
  static constexpr std::string_view TypeName = "LaunchFailed";
  static constexpr auto Members = std::tuple{
      Field<&Values::AgentId>("AgentId"),
      Field<&Values::Reason>("Reason"),
  };
};

template <>
struct JsonContract<core::TerminalOutput> : RecordContractBase<core::TerminalOutput, RecordKind::Value> {
  static constexpr std::string_view TypeName = "TerminalOutput";
  // Base64Data is listed as a plain Text Field.
  static constexpr auto Members = std::tuple{
      Field<&Values::AgentId>("AgentId"),
      Field<&Values::Base64Data>("Base64Data"),
  };
};

// The first of the four contracts in this file with RecordKind::Reference, in line with the
// reference-record notes on the agent-run classes and EndAgentSessionResult.
template <>
struct JsonContract<core::AgentRunStarted>
    : RecordContractBase<core::AgentRunStarted, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "AgentRunStarted";
  // Six Fields in declaration order, with no AgentId among them.
  static constexpr auto Members = std::tuple{
      Field<&Values::Prompt>("Prompt"),
      Field<&Values::Model>("Model"),
      Field<&Values::Effort>("Effort"),
      Field<&Values::RepoPath>("RepoPath"),
      Field<&Values::WorktreePath>("WorktreePath"),
      Field<&Values::Vendor>("Vendor"),
  };
};

template <>
struct JsonContract<core::AgentRunStopped>
    : RecordContractBase<core::AgentRunStopped, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "AgentRunStopped";
  // ExitCode is listed like the other members; its optional type is what lets it be absent.
  static constexpr auto Members = std::tuple{
      Field<&Values::Reason>("Reason"),
      Field<&Values::ExitCode>("ExitCode"),
  };
};

template <>
struct JsonContract<core::AgentRunHeartbeat>
    : RecordContractBase<core::AgentRunHeartbeat, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "AgentRunHeartbeat";
  static constexpr auto Members = std::tuple{
      Field<&Values::SessionId>("SessionId"),
  };
};

template <>
struct JsonContract<core::EndAgentSessionResult>
    : RecordContractBase<core::EndAgentSessionResult, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "EndAgentSessionResult";
  static constexpr auto Members = std::tuple{
      Field<&Values::GenerateWhatsDone>("GenerateWhatsDone"),
      Field<&Values::SessionId>("SessionId"),
  };
};

}  // namespace morvantel::platform::json
