#pragma once
// One TCP connection, plain or TLS, behind one type. Beast's HTTP and WebSocket operations are templates on
// the stream: over this type they are compiled once for both kinds, and each operation of the TLS layer is
// compiled once, in AnyStream.cpp, instead of inside every Beast operation that reads or writes. Asio's SSL
// stays out of this header.
//
// It is an Asio/Beast stream (async_read_some, async_write_some, teardown, close_socket). A read or write
// moves at most `MaxBuffers` buffers of a sequence, which a partial transfer allows. Not thread-safe: use it
// on its executor.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

namespace boost::asio::ssl {
class context;
}

namespace morvantel::platform::net {

namespace asio = boost::asio;

enum class TlsRole { Client, Server };

class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  using TransferHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using DoneHandler = asio::any_completion_handler<void(boost::system::error_code)>;
  static constexpr std::size_t MaxBuffers = 8;
  using MutableBuffers = std::array<asio::mutable_buffer, MaxBuffers>;
  using ConstBuffers = std::array<asio::const_buffer, MaxBuffers>;

  // Plain TCP.
  static AnyStream Plain(asio::ip::tcp::socket socket);
  // TLS over `socket`, not yet handshaken; `context` must outlive the stream.
  static AnyStream Tls(asio::ip::tcp::socket socket, asio::ssl::context& context);

  AnyStream(AnyStream&&) noexcept;
  AnyStream& operator=(AnyStream&&) noexcept;
  ~AnyStream();

  executor_type get_executor() noexcept;
  bool IsTls() const noexcept;
  // The TCP layer under the stream (connect, shutdown, socket options).
  asio::ip::tcp::socket& Socket() noexcept;

  // Client side of TLS: sends `host` as the server name (unless it is an IP address) and checks the peer's
  // certificate for it. Throws std::runtime_error when the name cannot be set. No-op on a plain stream.
  void VerifyPeerFor(const std::string& host);

  // Why the client's TLS handshake ended with `ec`, in words for the user: when the peer's certificate was
  // refused, the check's verdict ("certificate has expired", "Hostname mismatch", ...) with the host name,
  // and for an issuer that is not trusted what to set; when the peer answered in plain HTTP, that hint;
  // else the error's own text.
  std::string HandshakeFailure(const boost::system::error_code& ec);
  // What a client's TLS handshake that got no answer suggests.
  static constexpr std::string_view PlainServerHint = "the server may speak plain http://";

  // The TLS handshake; completes at once on a plain stream.
  template <class Token>
  auto async_tls_handshake(TlsRole role, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](DoneHandler handler, TlsRole r) { DoHandshake(r, std::move(handler)); }, token, role);
  }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](TransferHandler handler, const MutableBuffers& gathered) {
          DoRead(gathered, std::move(handler));
        },
        token, Gather<MutableBuffers>(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](TransferHandler handler, const ConstBuffers& gathered) {
          DoWrite(gathered, std::move(handler));
        },
        token, Gather<ConstBuffers>(buffers));
  }

  // Drops the TCP connection now; pending operations end.
  void Close() noexcept;

  // Beast's customisation points: a time-out closes the connection, and a WebSocket close ends with the
  // teardown of the layer (TLS close_notify, then TCP).
  friend void beast_close_socket(AnyStream& stream) noexcept { stream.Close(); }
  friend void teardown(boost::beast::role_type role, AnyStream& stream, boost::system::error_code& ec) {
    stream.DoTeardown(role, ec);
  }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, AnyStream& stream, Handler&& handler) {
    stream.DoAsyncTeardown(role, DoneHandler(std::forward<Handler>(handler)));
  }

  struct Layer;

 private:
  explicit AnyStream(std::unique_ptr<Layer> layer) noexcept;

  template <class Array, class Sequence>
  static Array Gather(const Sequence& buffers) {
    Array gathered{};
    std::size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && n < MaxBuffers; ++it) {
      const typename Array::value_type buffer(*it);
      if (buffer.size() != 0) gathered[n++] = buffer;
    }
    return gathered;
  }

  void DoHandshake(TlsRole role, DoneHandler handler);
  void DoRead(const MutableBuffers& buffers, TransferHandler handler);
  void DoWrite(const ConstBuffers& buffers, TransferHandler handler);
  void DoTeardown(boost::beast::role_type role, boost::system::error_code& ec);
  void DoAsyncTeardown(boost::beast::role_type role, DoneHandler handler);

  std::unique_ptr<Layer> layer_;
};

}  // namespace morvantel::platform::net
