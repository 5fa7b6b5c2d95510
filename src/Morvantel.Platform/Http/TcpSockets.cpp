#include "Morvantel.Platform/Http/TcpSockets.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "Morvantel.Platform/Async/AsTuple.h"

namespace morvantel::platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The kernel's tcp_info as far as the delivery rate: the C library's structure stops short of it, and the
// kernel's own header clashes with the C library's. The kernel only ever appends to it.
struct TcpInfoWithRate {
  tcp_info Base;
  std::uint64_t PacingRate, MaxPacingRate, BytesAcked, BytesReceived;
  std::uint32_t SegsOut, SegsIn, NotsentBytes, MinRtt, DataSegsIn, DataSegsOut;
  std::uint64_t DeliveryRate;
};
static_assert(offsetof(TcpInfoWithRate, PacingRate) == sizeof(tcp_info));
static_assert(offsetof(TcpInfoWithRate, DeliveryRate) == 160);

int NewSocket(const tcp& protocol) {
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0)
    throw boost::system::system_error(error_code(errno, boost::system::system_category()), "socket");
  return fd;
}

template <class Socket>
void Adopt(Socket& socket, const tcp& protocol) {
  const int fd = NewSocket(protocol);
  error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    throw boost::system::system_error(ec, "assign");
  }
}

}  // namespace

void OpenCloseOnExec(tcp::socket& socket, const tcp& protocol) {
  Adopt(socket, protocol);
}

void OpenCloseOnExec(tcp::acceptor& acceptor, const tcp& protocol) {
  Adopt(acceptor, protocol);
  // accept4 must not block when another taker was first after the wait said "readable".
  acceptor.non_blocking(true);
}

void ListenCloseOnExec(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  OpenCloseOnExec(acceptor, endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
}

asio::awaitable<error_code> ConnectCloseOnExecAsync(tcp::socket& socket,
                                                    const tcp::resolver::results_type& endpoints) {
  error_code last = asio::error::not_found;
  for (const auto& entry : endpoints) {
    error_code ignored;
    socket.close(ignored);
    try {
      OpenCloseOnExec(socket, entry.endpoint().protocol());
    } catch (const boost::system::system_error& error) {
      last = error.code();
      continue;
    }
    auto [ec] = co_await socket.async_connect(entry.endpoint(), AsTuple);
    if (!ec) co_return ec;
    // Closed by the caller's time-out or cancellation: no further endpoint is tried.
    if (!socket.is_open()) co_return asio::error::operation_aborted;
    last = ec;
  }
  error_code ignored;
  socket.close(ignored);
  co_return last;
}

asio::awaitable<std::tuple<error_code, tcp::socket>> AcceptCloseOnExecAsync(tcp::acceptor& acceptor) {
  for (;;) {
    if (auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, AsTuple); ec)
      co_return std::tuple(ec, tcp::socket(acceptor.get_executor()));
    if (!acceptor.is_open())
      co_return std::tuple(error_code(asio::error::operation_aborted), tcp::socket(acceptor.get_executor()));
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // Another taker was first, or the peer gave up before we took it: wait for the next one.
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED ||
          error == EPROTO)
        continue;
      co_return std::tuple(error_code(error, boost::system::system_category()),
                           tcp::socket(acceptor.get_executor()));
    }
    tcp::socket socket(acceptor.get_executor());
    error_code ec;
    const tcp protocol = acceptor.local_endpoint(ec).protocol();
    if (!ec) socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      co_return std::tuple(ec, tcp::socket(acceptor.get_executor()));
    }
    co_return std::tuple(error_code(), std::move(socket));
  }
}

void LimitUnsentBytes(tcp::socket& socket, int bytes) noexcept {
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

std::optional<TcpSendBacklog> ReadSendBacklog(tcp::socket& socket) noexcept {
  if (!socket.is_open()) return std::nullopt;
  TcpInfoWithRate info{};
  socklen_t length = sizeof info;
  // A kernel that fills less of it measures no delivery rate.
  if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < sizeof info)
    return std::nullopt;
  TcpSendBacklog backlog;
  backlog.Unsent = info.NotsentBytes;
  backlog.InFlight =
      backlog.Unsent + static_cast<std::size_t>(info.Base.tcpi_unacked) * info.Base.tcpi_snd_mss;
  backlog.DeliveryRate = info.DeliveryRate;
  backlog.MinRoundTrip = std::chrono::microseconds(info.MinRtt);
  return backlog;
}

}  // namespace morvantel::platform::http
