/*
 * Implements the outbound half of the hub link. Plain sends and invocations read the stopping
 * signal at each call and hand the arguments to the hub connection. An invocation with a deadline
 * runs under a timeout linked to that signal and turns an expiry into a warning plus TimeoutError.
 * Two static helpers serve the closed-link warning and terminal output. One measures an invocation
 * record's size; the other writes the output record directly as JSON, with the Base64 payload
 * inline.
 */
#include "Morvantel.Cli.Daemon/Hub/HubOutbound.h"

#include <utility>

#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Hub/HubProtocol.h"
#include "Morvantel.Platform/Json/JsonWriter.h"
#include "Morvantel.Platform/Text/Base64.h"

namespace morvantel::daemon {

namespace asio = boost::asio;
using platform::CancellationToken;
using platform::hub::HubArguments;
using platform::logging::LogLevel;
using platform::logging::LogMethod;

namespace {

constexpr LogMethod<std::string_view, std::int64_t> LogClosedAfterMessage{
    LogLevel::Warning, "LogClosedAfterMessage",
    "The server closed the hub link right after {Method} ({Bytes} bytes); a server whose message size limit "
    "is below that closes the link so"};
constexpr LogMethod<std::string_view, std::string_view, double> LogCallUnanswered{
    LogLevel::Warning, "LogCallUnanswered",
    "Hub method '{Method}' for agent {AgentId} got no answer within {Seconds}s; going on without it"};

}  // namespace

HubOutbound::HubOutbound(asio::any_io_executor loop, platform::hub::HubConnection& hub,
                         platform::logging::Logger log, StoppingSignal stopping)
    : loop_(std::move(loop)), hub_(hub), log_(std::move(log)), stopping_(std::move(stopping)) {}

std::size_t HubOutbound::InvocationBytes(std::string_view method, const HubArguments& arguments) {
  std::string envelope;
  // Built with a one-character id and empty arguments, then the arguments' JSON size is added, so
  // the total falls short of the real record only by a longer id's extra digits.
  platform::hub::AppendInvocationRecord(envelope, "0", method, "");
  return envelope.size() + arguments.Json().size();
}

void HubOutbound::TellClosedAfterMessage(const platform::logging::Logger& log, std::string_view method,
                                         std::int64_t bytes) {
  LogClosedAfterMessage(log, method, bytes);
}

asio::awaitable<void> HubOutbound::SendArgumentsAsync(std::string_view method, HubArguments arguments) {
  // Read per call rather than at construction, so each send uses whatever token the host holds at
  // that moment.
  const CancellationToken stopping = stopping_();
  co_await hub_.SendAsync(method, std::move(arguments), stopping);
}

// Bounded by `deadline` as well as the stopping signal: a server that never answers must not hold up the
// agent's stop or its output. The wait ends at the deadline; a later answer is ignored.
asio::awaitable<void> HubOutbound::InvokeArgumentsAsync(std::string_view method, HubArguments arguments,
                                                        std::string agentId,
                                                        std::optional<std::chrono::milliseconds> deadline) {
  if (!deadline) {
    const CancellationToken stopping = stopping_();
    co_await hub_.InvokeAsync(method, std::move(arguments), stopping);
    co_return;
  }
  // The limit is linked to the stopping token, so its token fires on either; TimedOut tells the
  // two apart afterwards.
  platform::TimeoutSource limit(loop_, *deadline, stopping_());
  try {
    co_await hub_.InvokeAsync(method, std::move(arguments), limit.Token());
    co_return;
  } catch (const platform::OperationCanceledError&) {
    // A cancellation from the stopping signal rather than the deadline is rethrown as it came;
    // only the deadline falls through to the warning.
    if (!limit.TimedOut()) throw;
  }
  // Example: a deadline of 2500 ms is logged as 2.5 seconds but thrown with the text "2500 ms".
  const double seconds = std::chrono::duration<double>(*deadline).count();
  LogCallUnanswered(log_, method, agentId, seconds);
  throw platform::TimeoutError("'" + std::string(method) + "' got no answer within " +
                               std::to_string(deadline->count()) + " ms");
}

std::string HubOutbound::TerminalOutputRecord(std::string_view agentId, std::span<const std::byte> bytes) {
  constexpr std::string_view Target = "SendTerminalOutput";
  // The envelope and member names: well under 96 bytes; an id that needs escaping may grow the text once.
  std::string record;
  // One reservation sized for the envelope, the escaped id and the Base64 length lets the writer
  // append without growing the string in the usual case.
  record.reserve(96 + Target.size() + platform::json::JsonStringSizeHint(agentId) +
                 platform::text::EncodedBase64Size(bytes.size()));
  platform::hub::BeginInvocationRecord(record, Target);
  platform::json::JsonWriter writer(record);
  // The hub arguments are an array holding a single object with agent_id and base64_data.
  writer.BeginArray();
  writer.BeginObject();
  writer.Key("agent_id");
  writer.String(agentId);
  writer.Key("base64_data");
  // The byte span is viewed as chars for the encoder; no intermediate buffer is built here.
  writer.Base64String({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  writer.EndObject();
  writer.EndArray();
  platform::hub::EndInvocationRecord(record);
  return record;
}

}  // namespace morvantel::daemon
