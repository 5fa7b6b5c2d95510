/*
 * Builds a TLS client context that trusts the system's CA store plus an optional extra CA file,
 * and verifies the server's certificate chain.
 */
#include "Morvantel.Platform/Net/TlsClientContext.h"

#include <stdexcept>

#include <boost/asio/ssl/context.hpp>

namespace morvantel::platform::net {

namespace ssl = boost::asio::ssl;

std::unique_ptr<ssl::context> MakeTlsClientContext(const std::string& extraCaFile) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  // The error_code overloads let each failure become a runtime_error naming the store, rather than
  // Asio's own system_error.
  context->set_default_verify_paths(ec);
  if (ec) throw std::runtime_error("Loading the system's trusted certificates failed: " + ec.message());
  if (!extraCaFile.empty()) {
    context->load_verify_file(extraCaFile, ec);
    if (ec) throw std::runtime_error("Loading the extra CA file failed: " + ec.message());
  }
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

}  // namespace morvantel::platform::net
