#pragma once
// The URLs of one hub connection: the negotiate request and the WebSocket, both derived from the hub
// URL. The connection token is percent-encoded (RFC 3986 unreserved characters kept), so it can never
// change the query.

#include <string>
#include <string_view>

namespace morvantel::platform::hub {

// Where one request goes, in the pieces the transport needs.
struct HubEndpoint {
  bool Secure = false;     // https / wss
  std::string Host;        // for the TCP connection and TLS (IPv6 without brackets)
  std::string Port;        // always set (80 / 443 when the URL gives none)
  std::string HostHeader;  // the Host header: host, with ":port" unless it is the scheme's default
  std::string Target;      // path and query
  // scheme://host[:port]/path without the query: safe to log (the query may hold a connection token).
  std::string Display;
};

// Throws MorvantelError when http::HttpUrl does not accept `hubUrl` (ws and wss included).
HubEndpoint NegotiateEndpoint(std::string_view hubUrl);
// The WebSocket endpoint: the hub URL with `id=<connectionToken>` added to its query (omitted when the
// token is empty).
HubEndpoint WebSocketEndpoint(std::string_view hubUrl, std::string_view connectionToken);

}  // namespace morvantel::platform::hub
