#pragma once
// How the hub link sends its records to the server: one template turns any record into the hub call's
// arguments, and the calls themselves (a send, an invocation, one bounded by a deadline) are written once.
//
// Promises: every call ends with OperationCanceledError once the stopping signal fires; a deadline ends the
// caller's wait (TimeoutError, after a warning) but not the call, whose later answer is ignored.
//
// Threading: the calls may be awaited from any executor (the hub client hops to the loop and serialises its
// writes); the deadline's timer runs on the loop. Owned by the hub link; the hub connection it writes on
// and the stopping signal's source are the hub link's and outlive it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Hub/HubConnection.h"
#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::daemon {

class HubOutbound {
 public:
  // The host's stopping signal at the moment of each call.
  using StoppingSignal = std::function<platform::CancellationToken()>;

  HubOutbound(boost::asio::any_io_executor loop, platform::hub::HubConnection& hub,
              platform::logging::Logger log, StoppingSignal stopping);

  // Completes once the message is written.
  template <class Record>
  boost::asio::awaitable<void> SendAsync(std::string_view method, const Record& record) {
    return SendArgumentsAsync(method, platform::hub::HubArguments::Of(record));
  }

  // Completes with the server's completion; with a `deadline`, no later than that (see above). `agentId`
  // names the agent in the warning.
  template <class Record>
  boost::asio::awaitable<void> InvokeAsync(std::string_view method, const Record& record,
                                           std::string_view agentId = {},
                                           std::optional<std::chrono::milliseconds> deadline = {}) {
    return InvokeArgumentsAsync(method, platform::hub::HubArguments::Of(record), std::string(agentId),
                                deadline);
  }

  // The size of the invocation record of `method` as written, but for its invocation id's few digits.
  static std::size_t InvocationBytes(std::string_view method, const platform::hub::HubArguments& arguments);
  // The warning for a server that closed the link right after `method`'s message of `bytes`.
  static void TellClosedAfterMessage(const platform::logging::Logger& log, std::string_view method,
                                     std::int64_t bytes);
  // The whole "SendTerminalOutput" record (separator included), its Base64 written straight into it.
  static std::string TerminalOutputRecord(std::string_view agentId, std::span<const std::byte> bytes);

 private:
  boost::asio::awaitable<void> SendArgumentsAsync(std::string_view method,
                                                  platform::hub::HubArguments arguments);
  boost::asio::awaitable<void> InvokeArgumentsAsync(std::string_view method,
                                                    platform::hub::HubArguments arguments,
                                                    std::string agentId,
                                                    std::optional<std::chrono::milliseconds> deadline);

  boost::asio::any_io_executor loop_;
  platform::hub::HubConnection& hub_;
  platform::logging::Logger log_;
  StoppingSignal stopping_;
};

}  // namespace morvantel::daemon
