#pragma once
// A client of the JSON hub protocol over WebSocket: negotiate, WebSocket transport, handshake, calls
// in both directions, keep-alive, server time-out and automatic reconnect.
//
// Threading: the connection lives on the executor given at construction (the loop). Its awaitables may
// be awaited from any executor (they hop to the loop and back); handler registration and `State()` are
// thread-safe. Handlers and notifications run on the loop.
//
// Inbound invocations are taken one at a time in arrival order by one dispatcher, separate from the
// receive loop: one without an invocation id is awaited before the next is taken, one with an id is
// started and the next is taken at once. The receive loop never waits for the dispatcher: it keeps
// reading completions, pings and Close meanwhile, so a handler may itself invoke the server and await
// the answer however many invocations queue behind it (bounded by HubOptions::MaxQueuedInvocationBytes).
// An idle dispatcher takes what a read brought before the next read starts, and runs its handler up to the
// handler's first wait then; a message sent while nothing is being written is written at once. Invocations
// still queued when a connection ends are dropped.
//
// Negotiate redirects: one from https to http is refused (HubProtocolError). The access token goes only
// to the origin (scheme, host, port) it was given for: the provider's to the hub URL's origin, one that
// a redirect carries to the redirect's.
//
// Closed is raised exactly when a Connected or Reconnecting connection ends for good (a stop, a server
// Close without reconnect, the retry policy giving up); never after a failed start or a stop of a
// connection that is already Disconnected. Reconnected is raised after an automatic reconnect.
// Both run on the loop apart from the connection's own work; an exception from them is logged and goes
// no further.
//
// Payloads go through the JSON contract engine with `HubPayloadOptions` (names matched ignoring case
// when reading, compact writing, depth 64). Tokens, headers, connection tokens and payloads are never
// logged at information level or above.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Hub/HubOptions.h"
#include "Morvantel.Platform/Json/JsonContract.h"
#include "Morvantel.Platform/Json/JsonValue.h"
#include "Morvantel.Platform/Json/JsonWriter.h"

namespace morvantel::platform::hub {

enum class HubConnectionState { Disconnected, Connecting, Connected, Reconnecting };

std::string_view HubConnectionStateName(HubConnectionState state) noexcept;

// Where a message waits for the socket. The hub's own messages (calls, their completions, sends, pings) are
// written first, then a stream's messages marked Prompt, then the rest of the stream; each lane keeps its
// order. So a ping or an answer never waits behind the bulk of a stream (only behind the batch being
// written), and a caller that awaits each of its messages before the next keeps them in its order whatever
// their lanes.
enum class HubLane { Hub, Prompt, Stream };
inline constexpr std::size_t HubLaneCount = 3;

inline constexpr json::JsonSerializerOptions HubPayloadOptions{json::NameMatching::IgnoreCase,
                                                               json::JsonLayout::Compact, 64};

// The encoded arguments of one call: the text of a JSON array.
class HubArguments {
 public:
  HubArguments() : json_("[]") {}
  explicit HubArguments(const json::JsonArray& values);
  // Trusted: `arrayJson` must be the text of a JSON array.
  static HubArguments FromEncoded(std::string arrayJson) {
    HubArguments arguments;
    arguments.json_ = std::move(arrayJson);
    return arguments;
  }
  // Each value written through the contract engine with the hub's payload options.
  template <json::JsonSerializable... Ts>
  static HubArguments Of(const Ts&... values) {
    std::string out;
    json::JsonWriter writer(out);
    writer.BeginArray();
    (json::Serialize(values, writer, HubPayloadOptions), ...);
    writer.EndArray();
    return FromEncoded(std::move(out));
  }

  const std::string& Json() const noexcept { return json_; }

 private:
  std::string json_;
};

// Raw handlers receive the arguments as read; typed ones (below) decode them first.
using HubHandler = std::function<asio::awaitable<void>(const json::JsonArray& arguments)>;
using HubResultHandler = std::function<asio::awaitable<json::JsonValue>(const json::JsonArray& arguments)>;
using ClosedHandler = std::function<asio::awaitable<void>(std::exception_ptr error)>;
using ReconnectedHandler = std::function<asio::awaitable<void>(std::optional<std::string> connectionId)>;

// The call a handler makes once its arguments are bound; its value is the encoded result, if any.
using HubBoundCall = std::function<asio::awaitable<std::optional<std::string>>()>;
// Decodes the arguments, which it takes over (throwing on a binding failure), and gives the call to run.
using HubBinder = std::function<HubBoundCall(json::JsonArray arguments)>;

class HubConnection {
 public:
  HubConnection(asio::any_io_executor loop, HubOptions options);
  // Ends everything without notifications; call DisposeAsync first for an orderly end.
  ~HubConnection();
  HubConnection(const HubConnection&) = delete;
  HubConnection& operator=(const HubConnection&) = delete;

  // Only from Disconnected (otherwise MorvantelError). Runs one full attempt: access token, negotiate,
  // WebSocket, handshake. Fails with that attempt's error (HubError for an error the server reports,
  // NegotiateRefusedError for a negotiate answered with another status than 200, HttpRequestError,
  // TimeoutError, OperationCanceledError when `cancel` fires or a stop comes first); the connection is
  // then Disconnected again and no notification is raised.
  asio::awaitable<void> StartAsync(CancellationToken cancel = {});

  // From Connected: a Close message and the WebSocket close handshake (bounded by the close time-out,
  // then the TCP connection is dropped), pending calls fail, Closed is raised. From Reconnecting: the
  // reconnect loop ends, Closed is raised with an OperationCanceledError. From Connecting: the start
  // fails. From Disconnected: nothing. `cancel` ends only the caller's wait (OperationCanceledError);
  // the stop itself always completes.
  asio::awaitable<void> StopAsync(CancellationToken cancel = {});

  // Stops, then nothing further: no reconnect, no notification starts after it returns; later starts
  // fail. Handlers of invocations with an id and token provider runs still going are cancelled, and
  // they and the notifications are awaited (each wait bounded by HubTimings::DisposeTimeout), so none
  // outlives what the owner disposes next.
  asio::awaitable<void> DisposeAsync();

  HubConnectionState State() const noexcept;
  // The connection id of the current (or last) connection, from the negotiate answer.
  std::optional<std::string> ConnectionId() const;
  // How many sessions have opened so far (0 before the first): a start or a reconnect changes it in the
  // same step that makes the connection Connected, so a caller that finds it unchanged and the connection
  // Connected is still on the session it saw.
  std::uint64_t SessionNumber() const noexcept;

  // Invokes `method` and awaits the server's completion: its result (null when it has none), or
  // HubError with the server's text verbatim. NotConnectedError at once unless Connected;
  // ConnectionClosedError when the connection ends first. `cancel` ends the wait
  // (OperationCanceledError); a later completion is ignored.
  asio::awaitable<json::JsonValue> InvokeAsync(std::string_view method, HubArguments arguments,
                                               CancellationToken cancel = {});
  // The result decoded into R through the contract engine; a result that does not decode fails this
  // call only (JsonError).
  template <json::JsonReadable R>
  asio::awaitable<R> InvokeAsync(std::string_view method, HubArguments arguments,
                                 CancellationToken cancel = {}) {
    json::JsonValue result = co_await InvokeAsync(method, std::move(arguments), cancel);
    co_return json::FromDocument<R>(result, HubPayloadOptions);
  }

  // Sends `method` without an invocation id; completes once the message is written to the socket.
  // NotConnectedError at once unless Connected; ConnectionClosedError when it cannot be written.
  asio::awaitable<void> SendAsync(std::string_view method, HubArguments arguments,
                                  CancellationToken cancel = {});

  // Sends one whole invocation record without an id, as it is: made with BeginInvocationRecord and
  // EndInvocationRecord (HubProtocol.h), separator included. Trusted: not checked. For the terminal stream,
  // whose records are written in one piece without a separate arguments text, in `lane`. Completes and fails
  // as SendAsync does.
  asio::awaitable<void> SendRecordAsync(std::string record, HubLane lane = HubLane::Stream,
                                        CancellationToken cancel = {});

  // Handlers by exact method name; a later registration for the same name replaces the earlier one.
  void On(std::string method, HubHandler handler);
  void OnResult(std::string method, HubResultHandler handler);
  // Typed: the arguments are decoded (names ignoring case) before the handler runs. A wrong argument
  // count or a value that does not decode is a binding failure: the handler is not called.
  template <class... Args>
  void On(std::string method, std::type_identity_t<std::function<asio::awaitable<void>(Args...)>> handler);
  template <class R, class... Args>
  void OnResult(std::string method, std::type_identity_t<std::function<asio::awaitable<R>(Args...)>> handler);
  // The low-level form the others use.
  void OnBound(std::string method, bool returnsResult, HubBinder binder);

  void OnClosed(ClosedHandler handler);
  void OnReconnected(ReconnectedHandler handler);

 private:
  struct Impl;
  template <class... Ts>
  static std::tuple<Ts...> DecodeArguments(json::JsonArray& arguments);
  template <class H, class Tuple>
  static asio::awaitable<std::optional<std::string>> CallVoid(H handler, std::shared_ptr<Tuple> values);
  template <class R, class H, class Tuple>
  static asio::awaitable<std::optional<std::string>> CallResult(H handler, std::shared_ptr<Tuple> values);

  std::shared_ptr<Impl> impl_;
};

// ---- typed handlers ----------------------------------------------------------------------------------

// The values are moved out of the arguments: a long list is then neither copied nor held twice.
template <class... Ts>
std::tuple<Ts...> HubConnection::DecodeArguments(json::JsonArray& arguments) {
  if (arguments.size() != sizeof...(Ts))
    throw JsonError("Invocation provides " + std::to_string(arguments.size()) +
                    " argument(s) but target expects " + std::to_string(sizeof...(Ts)) + ".");
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple<Ts...>{json::FromDocument<Ts>(std::move(arguments[I]), HubPayloadOptions)...};
  }
  (std::index_sequence_for<Ts...>{});
}

template <class H, class Tuple>
asio::awaitable<std::optional<std::string>> HubConnection::CallVoid(H handler,
                                                                    std::shared_ptr<Tuple> values) {
  co_await std::apply(handler, std::move(*values));
  co_return std::nullopt;
}

template <class R, class H, class Tuple>
asio::awaitable<std::optional<std::string>> HubConnection::CallResult(H handler,
                                                                      std::shared_ptr<Tuple> values) {
  R result = co_await std::apply(handler, std::move(*values));
  co_return json::Serialize(result, HubPayloadOptions);
}

template <class... Args>
void HubConnection::On(std::string method,
                       std::type_identity_t<std::function<asio::awaitable<void>(Args...)>> handler) {
  OnBound(std::move(method), false,
          [handler = std::move(handler)](json::JsonArray arguments) -> HubBoundCall {
            using Tuple = std::tuple<std::decay_t<Args>...>;
            auto values = std::make_shared<Tuple>(DecodeArguments<std::decay_t<Args>...>(arguments));
            return [handler, values] { return CallVoid(handler, values); };
          });
}

template <class R, class... Args>
void HubConnection::OnResult(std::string method,
                             std::type_identity_t<std::function<asio::awaitable<R>(Args...)>> handler) {
  OnBound(std::move(method), true, [handler = std::move(handler)](json::JsonArray arguments) -> HubBoundCall {
    using Tuple = std::tuple<std::decay_t<Args>...>;
    auto values = std::make_shared<Tuple>(DecodeArguments<std::decay_t<Args>...>(arguments));
    return [handler, values] { return CallResult<R>(handler, values); };
  });
}

}  // namespace morvantel::platform::hub
