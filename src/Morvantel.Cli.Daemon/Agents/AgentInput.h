#pragma once
// What the server types into a hosted agent's terminal: text (with the files attached to it downloaded into
// the worktree and named in a note), special keys by name, and terminal resizes.
//
// The orchestrator looks the agent up and passes what it found: a null agent is one that is not in its table,
// and then nothing happens (no download, no write, no log line). Errors are not caught here: a failed write
// (the pty's own time-out included) or a folder for the attachments that cannot be made leaves the call, for
// the hub link's isolation wrapper to log.
//
// Each call waits only on the agent's own pty (and, for typed input, its attachments): the orchestrator runs
// the commands of one agent in order and those of other agents beside them, so a program that stops reading
// its input holds up its own commands only, and at most for the pty's write time-out.
//
// Lives on the loop; the downloader must outlive it.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "Morvantel.Cli.Core/Records/HubRecords.h"
#include "Morvantel.Cli.Daemon/Agents/AgentInstance.h"
#include "Morvantel.Cli.Daemon/Bridge/AttachmentDownloader.h"

namespace morvantel::daemon {

struct AgentInputTimings {
  // Between typed text and the carriage return that submits it: an agent's input box that receives both in
  // one read takes the return as part of a paste, not as "submit".
  std::chrono::milliseconds SubmitPause{50};
};

class AgentInput {
 public:
  explicit AgentInput(AttachmentDownloader& attachments, AgentInputTimings timings = {});

  // Downloads the command's attachments (when it has any) into the agent's worktree; when some were stored,
  // the text gets the note "\n\n[Attached files: a, b]" (nothing trimmed, so an empty text begins with the
  // two line feeds). Then writes the text, waits SubmitPause and writes "\r", each write awaited.
  boost::asio::awaitable<void> HandleSendInput(std::shared_ptr<AgentInstance> agent,
                                               core::SendInputCommand command);

  // Writes the key's bytes (SpecialKeyMap); an unknown name writes nothing.
  boost::asio::awaitable<void> HandleSendSpecialKey(std::shared_ptr<AgentInstance> agent,
                                                    std::string keyName);

  // Resizes the agent's terminal, each value narrowed to its low 16 bits (65 536 becomes 0, -1 becomes
  // 65 535; the pty ignores a zero size). Synchronous.
  static void HandleResizeTerminal(const std::shared_ptr<AgentInstance>& agent,
                                   const core::ResizeTerminalCommand& command);

 private:
  AttachmentDownloader& attachments_;
  AgentInputTimings timings_;
};

}  // namespace morvantel::daemon
