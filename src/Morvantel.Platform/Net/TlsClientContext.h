#pragma once
// The TLS context of the daemon's client connections: the system's CA store, plus a file of further CA
// certificates when one is named, and the peer always verified.

#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace morvantel::platform::net {

// Throws std::runtime_error saying which store could not be loaded. `extraCaFile` empty: none.
std::unique_ptr<boost::asio::ssl::context> MakeTlsClientContext(const std::string& extraCaFile);

}  // namespace morvantel::platform::net
