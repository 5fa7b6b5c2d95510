/*
 * Wraps one TCP connection, plain or TLS, behind the abstract Layer, which AnyStream holds through
 * a unique_ptr and to which each of its methods forwards. PlainLayer hands reads, writes and
 * teardown straight to the socket and completes a handshake at once with success. TlsLayer runs
 * them through an Asio SSL stream and adds checking of the peer's name and wording for a failed
 * handshake. VerifyPeerFor has to run before the client handshake, since it sets the server name
 * and the checks that OpenSSL applies during the handshake. HandshakeFailure then reads the
 * verdict that the check stored, together with the host that VerifyPeerFor kept.
 */
#include "Morvantel.Platform/Net/AnyStream.h"

#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace morvantel::platform::net {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// One implementation per kind of connection; each virtual serves the AnyStream method of the same
// or a Do-prefixed name.
struct AnyStream::Layer {
  virtual ~Layer() = default;
  virtual tcp::socket& Socket() noexcept = 0;
  virtual bool IsTls() const noexcept = 0;
  virtual void VerifyPeerFor(const std::string& host) = 0;
  virtual std::string HandshakeFailure(const error_code& ec) = 0;
  virtual void Handshake(TlsRole role, DoneHandler handler) = 0;
  virtual void Read(const MutableBuffers& buffers, TransferHandler handler) = 0;
  virtual void Write(const ConstBuffers& buffers, TransferHandler handler) = 0;
  virtual void Teardown(boost::beast::role_type role, error_code& ec) = 0;
  virtual void AsyncTeardown(boost::beast::role_type role, DoneHandler handler) = 0;
};

namespace {

class PlainLayer final : public AnyStream::Layer {
 public:
  explicit PlainLayer(tcp::socket socket) : socket_(std::move(socket)) {}

  tcp::socket& Socket() noexcept override { return socket_; }
  bool IsTls() const noexcept override { return false; }
  void VerifyPeerFor(const std::string&) override {}
  std::string HandshakeFailure(const error_code& ec) override { return ec.message(); }
  // Posting, instead of calling the handler here, keeps the completion from running inside the
  // initiating call, as Asio requires of an asynchronous operation.
  void Handshake(TlsRole, AnyStream::DoneHandler handler) override {
    asio::post(socket_.get_executor(), asio::append(std::move(handler), error_code{}));
  }
  void Read(const AnyStream::MutableBuffers& buffers, AnyStream::TransferHandler handler) override {
    socket_.async_read_some(buffers, std::move(handler));
  }
  void Write(const AnyStream::ConstBuffers& buffers, AnyStream::TransferHandler handler) override {
    socket_.async_write_some(buffers, std::move(handler));
  }
  void Teardown(boost::beast::role_type role, error_code& ec) override {
    boost::beast::websocket::teardown(role, socket_, ec);
  }
  void AsyncTeardown(boost::beast::role_type role, AnyStream::DoneHandler handler) override {
    // Asio 1.81's type-erased handler cannot be posted (its executor lacks blocking.never), and the
    // teardown posts its completion: bind the socket's executor, which is the one the caller runs on.
    boost::beast::websocket::async_teardown(role, socket_,
                                            asio::bind_executor(socket_.get_executor(), std::move(handler)));
  }

 private:
  tcp::socket socket_;
};

class TlsLayer final : public AnyStream::Layer {
 public:
  TlsLayer(tcp::socket socket, ssl::context& context) : stream_(std::move(socket), context) {}

  tcp::socket& Socket() noexcept override { return stream_.next_layer(); }
  bool IsTls() const noexcept override { return true; }
  // make_address is only a test: a failure (ec set) means the host is a DNS name, and only those
  // are sent as the server name.
  void VerifyPeerFor(const std::string& host) override {
    error_code ec;
    asio::ip::make_address(host, ec);
    SSL* const ssl = stream_.native_handle();
    if (ec && !SSL_set_tlsext_host_name(ssl, host.c_str()))
      throw std::runtime_error("Setting the TLS server name failed.");
    // OpenSSL's own check of the name (rather than a verify callback) records a mismatch as the
    // verification result, so a refusal can say that the name was what did not match.
    X509_VERIFY_PARAM* const param = SSL_get0_param(ssl);
    const int named = ec ? X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size())
                         : X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    if (named != 1) throw std::runtime_error("Setting the TLS peer name to check failed.");
    // Kept only for the text of HandshakeFailure.
    host_ = host;
    // With verify_peer, a failed chain or name check ends the handshake with an error instead of
    // only being recorded.
    stream_.set_verify_mode(ssl::verify_peer);
  }
  std::string HandshakeFailure(const error_code& ec) override {
    // X509_V_OK is also what is left when no certificate was checked, as when the handshake failed
    // before one arrived; such failures fall through to the error's own text.
    const long verdict = SSL_get_verify_result(stream_.native_handle());
    if (verdict != X509_V_OK) {
      std::string text =
          "certificate verify failed for '" + host_ + "': " + X509_verify_cert_error_string(verdict);
      if (IsUntrustedIssuer(verdict))
        text +=
            "; if a private CA issued the server's certificate, set SSL_CERT_FILE to a PEM file holding "
            "that CA's certificate";
      return text;
    }
    // The first bytes of a plain HTTP answer read as a record of an unknown TLS version.
    if (ec.category() == asio::error::get_ssl_category() &&
        ERR_GET_REASON(ec.value()) == SSL_R_WRONG_VERSION_NUMBER)
      return ec.message() + "; " + std::string(AnyStream::PlainServerHint);
    return ec.message();
  }
  void Handshake(TlsRole role, AnyStream::DoneHandler handler) override {
    stream_.async_handshake(role == TlsRole::Client ? ssl::stream_base::client : ssl::stream_base::server,
                            std::move(handler));
  }
  void Read(const AnyStream::MutableBuffers& buffers, AnyStream::TransferHandler handler) override {
    stream_.async_read_some(buffers, std::move(handler));
  }
  void Write(const AnyStream::ConstBuffers& buffers, AnyStream::TransferHandler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }
  void Teardown(boost::beast::role_type role, error_code& ec) override {
    boost::beast::teardown(role, stream_, ec);
  }
  void AsyncTeardown(boost::beast::role_type role, AnyStream::DoneHandler handler) override {
    boost::beast::async_teardown(role, stream_,
                                 asio::bind_executor(Socket().get_executor(), std::move(handler)));
  }

 private:
  // Verdicts where the chain could not be traced to a trusted root, self-signed certificates
  // included: the cases a CA file given through SSL_CERT_FILE can resolve.
  static bool IsUntrustedIssuer(long verdict) {
    return verdict == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
           verdict == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
           verdict == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
           verdict == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
           verdict == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
  }

  // Owns the TCP socket; Socket() reaches it as the stream's next layer.
  ssl::stream<tcp::socket> stream_;
  // Empty until VerifyPeerFor succeeds.
  std::string host_;
};

}  // namespace

AnyStream AnyStream::Plain(tcp::socket socket) {
  return AnyStream(std::make_unique<PlainLayer>(std::move(socket)));
}

AnyStream AnyStream::Tls(tcp::socket socket, ssl::context& context) {
  return AnyStream(std::make_unique<TlsLayer>(std::move(socket), context));
}

AnyStream::AnyStream(std::unique_ptr<Layer> layer) noexcept : layer_(std::move(layer)) {}
// A moved-from stream holds no layer, so only assignment or destruction may follow on it.
AnyStream::AnyStream(AnyStream&&) noexcept = default;
AnyStream& AnyStream::operator=(AnyStream&&) noexcept = default;
AnyStream::~AnyStream() = default;

// Every completion of either layer runs on the socket's executor, so that is the stream's
// executor.
AnyStream::executor_type AnyStream::get_executor() noexcept {
  return layer_->Socket().get_executor();
}
bool AnyStream::IsTls() const noexcept {
  return layer_->IsTls();
}
tcp::socket& AnyStream::Socket() noexcept {
  return layer_->Socket();
}
void AnyStream::VerifyPeerFor(const std::string& host) {
  layer_->VerifyPeerFor(host);
}
std::string AnyStream::HandshakeFailure(const error_code& ec) {
  return layer_->HandshakeFailure(ec);
}

// Works at the TCP level on both layers, so no TLS close_notify is sent. Errors are ignored
// because an already closed or unconnected socket reports one, and this method must not throw.
void AnyStream::Close() noexcept {
  error_code ignored;
  tcp::socket& socket = layer_->Socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// These bodies are not templates, so the layers' calls are compiled once here, whatever handler
// type a Beast operation started with.
void AnyStream::DoHandshake(TlsRole role, DoneHandler handler) {
  layer_->Handshake(role, std::move(handler));
}
void AnyStream::DoRead(const MutableBuffers& buffers, TransferHandler handler) {
  layer_->Read(buffers, std::move(handler));
}
void AnyStream::DoWrite(const ConstBuffers& buffers, TransferHandler handler) {
  layer_->Write(buffers, std::move(handler));
}
void AnyStream::DoTeardown(boost::beast::role_type role, error_code& ec) {
  layer_->Teardown(role, ec);
}
void AnyStream::DoAsyncTeardown(boost::beast::role_type role, DoneHandler handler) {
  layer_->AsyncTeardown(role, std::move(handler));
}

}  // namespace morvantel::platform::net
