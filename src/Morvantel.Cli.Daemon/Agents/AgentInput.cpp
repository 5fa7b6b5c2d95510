/*
 * Turns the server's input commands into writes to an agent's pty: typed text with an optional
 * attachment note followed by a separate carriage return, named keys as mapped bytes, and resizes.
 */
#include "Morvantel.Cli.Daemon/Agents/AgentInput.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "Morvantel.Cli.Daemon/Agents/SpecialKeyMap.h"
#include "Morvantel.Platform/Async/Delay.h"

namespace morvantel::daemon {

namespace asio = boost::asio;

AgentInput::AgentInput(AttachmentDownloader& attachments, AgentInputTimings timings)
    : attachments_(attachments), timings_(timings) {}

asio::awaitable<void> AgentInput::HandleSendInput(std::shared_ptr<AgentInstance> agent,
                                                  core::SendInputCommand command) {
  if (!agent) co_return;
  // A missing text becomes empty, null ids are skipped, and the download runs only when an id
  // remains, so input without attachments goes straight to the write.
  std::string text = command.Text().value_or(std::string());
  std::vector<std::string> ids;
  if (command.AttachmentIds()) {
    for (const core::Text& id : *command.AttachmentIds())
      if (id) ids.push_back(*id);
  }
  if (!ids.empty()) {
    std::vector<std::string> names =
        co_await attachments_.DownloadAttachmentsAsync(agent->Worktree.Path, std::move(ids));
    text = AttachmentDownloader::WithInputNote(std::move(text), names);
  }
  co_await agent->Process->WriteAsync(std::move(text));
  co_await platform::DelayAsync(timings_.SubmitPause);
  co_await agent->Process->WriteAsync(std::string("\r"));
}

asio::awaitable<void> AgentInput::HandleSendSpecialKey(std::shared_ptr<AgentInstance> agent,
                                                       std::string keyName) {
  if (!agent) co_return;
  // An unknown key name maps to no bytes and ends the call before any write; known bytes are
  // copied into a vector for the write.
  const std::span<const std::byte> bytes = SpecialKeyMap::ToBytes(keyName);
  if (bytes.empty()) co_return;
  co_await agent->Process->WriteAsync(std::vector<std::byte>(bytes.begin(), bytes.end()));
}

void AgentInput::HandleResizeTerminal(const std::shared_ptr<AgentInstance>& agent,
                                      const core::ResizeTerminalCommand& command) {
  if (!agent) return;
  agent->Process->Resize(static_cast<std::uint16_t>(command.Cols()),
                         static_cast<std::uint16_t>(command.Rows()));
}

}  // namespace morvantel::daemon
