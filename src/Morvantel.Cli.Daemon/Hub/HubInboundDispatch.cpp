/*
 * Binds each inbound hub method to the matching handler on the hub link's public face. Commands
 * without a result go through SafeInvokeAsync, which runs every subscriber and logs rather than
 * propagates a failure. Commands that return a result go through CallSlotAsync, which calls the
 * single slot handler and answers with a fallback when none is set. CancelEval calls its slot with
 * no fallback. Each callback holds only a weak pointer to the target and locks it per command, so
 * once the target or its owner is gone a command does nothing or gets the fallback.
 */
#include "Morvantel.Cli.Daemon/Hub/HubInboundDispatch.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Morvantel.Cli.Daemon/Hub/ServerConnection.h"

namespace morvantel::daemon {

namespace asio = boost::asio;
using platform::logging::LogLevel;
using platform::logging::LogMethod;

namespace {

using Target = std::shared_ptr<HubInboundTarget>;

constexpr LogMethod<std::string_view> LogInboundHandlerThrew{
    LogLevel::Error, "LogHandlerThrew", "Hub method '{Method}' handler threw — invocation dropped"};

// The answer sent when no slot handler is set or the handler yields no operation, so the server
// receives a result carrying Error text instead of a failure.
core::PrepareResult NoHandlerPrepareResult() {
  core::PrepareResult::Values values;
  values.Error = std::string("no handler");
  return core::PrepareResult(std::move(values));
}

core::QuestionResult NoHandlerQuestionResult() {
  core::QuestionResult::Values values;
  values.Error = std::string("no handler");
  return core::QuestionResult(std::move(values));
}

core::FinalizeResult NoHandlerFinalizeResult() {
  core::FinalizeResult::Values values;
  values.Error = std::string("no handler");
  return core::FinalizeResult(std::move(values));
}

// Every subscriber in turn; a failure is logged and goes no further, so the server sees a normal
// completion. The arguments are copied into the frame: the hub client's binding ends with this call.
template <class Event, class... Args>
asio::awaitable<void> SafeInvokeAsync(Target self, std::string_view method, Event ServerConnection::*event,
                                      Args... args) {
  // The shared pointer locked by the registering lambda is held by this frame, keeping the target
  // alive across every co_await below.
  if (!self || !self->Owner) co_return;
  // Copied before any handler runs, so a subscriber added meanwhile is not called for this
  // command.
  const auto handlers = (self->Owner->*event).Snapshot();
  try {
    // Subscribers run one after another, each awaited before the next; the first failure ends the
    // loop, so later subscribers miss that command.
    for (const auto& handler : handlers) {
      auto operation = handler(args...);
      // An operation that is not valid is skipped rather than awaited.
      if (operation.valid()) co_await std::move(operation);
    }
  } catch (...) {
    LogInboundHandlerThrew(self->Log, std::current_exception(), method);
  }
}

// The slot's handler, called directly: its errors reach the hub client, which answers the server.
template <class Slot, class Fallback, class Command>
auto CallSlotAsync(Target self, Slot ServerConnection::*slot, Fallback fallback, Command command)
    -> asio::awaitable<decltype(fallback())> {
  typename Slot::Handler handler;
  // Without a target or an owner the handler stays empty and the fallback answers.
  if (self && self->Owner) handler = (self->Owner->*slot).Get();
  if (!handler) co_return fallback();
  // A slot that takes its command by value gets this frame's copy; one taking a reference sees it here.
  auto operation = handler(std::move(command));
  if (!operation.valid()) co_return fallback();
  co_return co_await std::move(operation);
}

// A missing handler or operation ends silently here. An exception from the handler is not caught,
// so it reaches the hub client.
asio::awaitable<void> CancelEvalAsync(Target self, core::CancelEvalCommand command) {
  if (!self || !self->Owner) co_return;
  auto handler = self->Owner->OnCancelEval.Get();
  if (!handler) co_return;
  auto operation = handler(command);
  if (operation.valid()) co_await std::move(operation);
}

}  // namespace

void HubInboundDispatch::Register(platform::hub::HubConnection& hub, std::weak_ptr<HubInboundTarget> target) {
  std::weak_ptr<HubInboundTarget> weak = std::move(target);
  // Each lambda captures only the weak pointer, so registering does not extend the target's life;
  // once it is released these callbacks stop reaching any handler.
  hub.On<const core::LaunchAgentCommand&>("LaunchAgent", [weak](const core::LaunchAgentCommand& command) {
    return SafeInvokeAsync(weak.lock(), "LaunchAgent", &ServerConnection::OnLaunchAgent, command);
  });
  hub.On<const std::string&>("StopAgent", [weak](const std::string& agentId) {
    return SafeInvokeAsync(weak.lock(), "StopAgent", &ServerConnection::OnStopAgent, agentId);
  });
  hub.On<const core::SendInputCommand&>("SendInput", [weak](const core::SendInputCommand& command) {
    return SafeInvokeAsync(weak.lock(), "SendInput", &ServerConnection::OnSendInput, command);
  });
  hub.On<const std::string&, const std::string&>(
      "SendSpecialKey", [weak](const std::string& agentId, const std::string& keyName) {
        return SafeInvokeAsync(weak.lock(), "SendSpecialKey", &ServerConnection::OnSendSpecialKey, agentId,
                               keyName);
      });
  hub.On<const core::ResizeTerminalCommand&>(
      "ResizeTerminal", [weak](const core::ResizeTerminalCommand& command) {
        return SafeInvokeAsync(weak.lock(), "ResizeTerminal", &ServerConnection::OnResizeTerminal, command);
      });
  hub.OnResult<core::PrepareResult, const core::PrepareEvalCommand&>(
      "PrepareEval", [weak](const core::PrepareEvalCommand& command) {
        return CallSlotAsync(weak.lock(), &ServerConnection::OnPrepareEval, &NoHandlerPrepareResult, command);
      });
  hub.OnResult<core::QuestionResult, const core::RunQuestionCommand&>(
      "RunQuestion", [weak](const core::RunQuestionCommand& command) {
        return CallSlotAsync(weak.lock(), &ServerConnection::OnRunQuestion, &NoHandlerQuestionResult,
                             command);
      });
  hub.OnResult<core::FinalizeResult, const core::FinalizeEvalCommand&>(
      "FinalizeEval", [weak](const core::FinalizeEvalCommand& command) {
        return CallSlotAsync(weak.lock(), &ServerConnection::OnFinalizeEval, &NoHandlerFinalizeResult,
                             command);
      });
  hub.On<const core::CancelEvalCommand&>("CancelEval", [weak](const core::CancelEvalCommand& command) {
    return CancelEvalAsync(weak.lock(), command);
  });
  // Takes its request by value so it can be moved into the coroutine frame instead of copied.
  hub.OnResult<std::vector<std::string>, core::FindRepoForRemoteRequest>(
      "FindRepoForRemote", [weak](core::FindRepoForRemoteRequest request) {
        return CallSlotAsync(
            weak.lock(), &ServerConnection::OnFindRepoForRemote, +[] { return std::vector<std::string>{}; },
            std::move(request));
      });
}

}  // namespace morvantel::daemon
