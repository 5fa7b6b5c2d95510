#pragma once
// TCP sockets that a child process never inherits. Asio opens and accepts without SOCK_CLOEXEC, so a socket
// of the daemon would stay open in every agent, git or judge it starts: a hub connection would not end when
// the daemon closes it, and a listener's port would stay taken after the daemon has gone. These open the
// descriptor with SOCK_CLOEXEC (accept4 for accepted connections) and hand it to Asio, so there is no moment
// in which another thread's fork could copy it without the flag.
//
// Each runs on the executor of the socket or acceptor it is given, like the Asio operation it replaces.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace morvantel::platform::http {

// Opens the closed `socket` or `acceptor` for `protocol` (an acceptor in non-blocking mode, which
// AcceptCloseOnExecAsync needs). Throws boost::system::system_error on failure.
void OpenCloseOnExec(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol);
void OpenCloseOnExec(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp& protocol);

// Opened with OpenCloseOnExec, address reuse on, bound to `endpoint` and listening.
void ListenCloseOnExec(boost::asio::ip::tcp::acceptor& acceptor,
                       const boost::asio::ip::tcp::endpoint& endpoint);

// As asio::async_connect over `endpoints`: tries each in turn, opening the socket anew for each, and
// returns the last error when none accepts (operation_aborted at once when the socket is closed meanwhile,
// which is how a caller's time-out or cancellation ends it).
boost::asio::awaitable<boost::system::error_code> ConnectCloseOnExecAsync(
    boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::resolver::results_type& endpoints);

// Lets the kernel hold at most about `bytes` of what is written to `socket` but not yet sent (beyond what is
// in flight): a write takes what fits, and the socket shows as writable again once the backlog is down to
// half of that. Without it the kernel's send buffer grows to tcp_wmem's maximum (4 MB) on a slow link, and
// whatever is written next waits behind all of it. Best-effort: a kernel without the option keeps its own.
void LimitUnsentBytes(boost::asio::ip::tcp::socket& socket, int bytes) noexcept;

// What the kernel holds of a connection's outgoing bytes: written but not yet sent, plus sent but not yet
// acknowledged (whole segments, so a little more than the bytes), the rate at which the peer has lately
// acknowledged them (bytes a second) and the least round trip seen; each 0 before its first measurement.
struct TcpSendBacklog {
  std::size_t Unsent = 0;
  std::size_t InFlight = 0;  // unsent plus unacknowledged
  std::uint64_t DeliveryRate = 0;
  std::chrono::microseconds MinRoundTrip{0};
};
// Empty when the kernel tells none of it (not a TCP socket, closed, or a kernel before 4.9).
std::optional<TcpSendBacklog> ReadSendBacklog(boost::asio::ip::tcp::socket& socket) noexcept;

// As acceptor.async_accept: the next connection, or the error that ended the wait (operation_aborted when
// the acceptor is closed or cancelled). Connections that the peer gave up before they were taken are
// skipped, as Asio does.
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>>
AcceptCloseOnExecAsync(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace morvantel::platform::http
