/*
 * Turns a hub URL into the two endpoints a connection uses: the negotiate POST and the WebSocket.
 * Parse lets HttpUrl decide what is valid and splits its target at the first '?' into an encoded
 * path and query. Each builder extends that path or query, and Finish copies host, port and Host
 * header into the endpoint, with a display form that leaves the query out.
 */
#include "Morvantel.Platform/Hub/HubUrl.h"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Http/HttpUrl.h"
#include "Morvantel.Platform/Text/PercentEncoding.h"

namespace morvantel::platform::hub {

namespace {

using platform::http::HttpUrl;

struct ParsedUrl {
  bool Secure = false;
  std::string Host;
  std::string Port;
  std::string HostHeader;
  std::string Path;   // encoded
  std::string Query;  // encoded, without '?'
};

ParsedUrl Parse(std::string_view url) {
  const auto result = HttpUrl::Parse(url, HttpUrl::Schemes::HttpAndWebSocket);
  // The URL is rejected whenever HttpUrl rejects it; the checks below only pick the message.
  if (!result) {
    // Told apart for the message only: what is accepted is HttpUrl's decision.
    const auto uri = boost::urls::parse_absolute_uri(url);
    if (!uri) throw MorvantelError("The hub URL is not an absolute URL.");
    using boost::urls::scheme;
    const scheme id = uri->scheme_id();
    if (id != scheme::http && id != scheme::https && id != scheme::ws && id != scheme::wss)
      throw MorvantelError("The hub URL must use http or https.");
    throw MorvantelError("The hub URL has no usable host and port.");
  }
  ParsedUrl parsed;
  parsed.Secure = result->Secure;
  parsed.Host = result->Host;
  parsed.Port = std::to_string(result->Port);
  parsed.HostHeader = result->HostHeader();
  const std::string& target = result->Target;
  // Split at the first '?': "/hub?a=1" gives Path "/hub" and Query "a=1"; with no '?', substr(0,
  // npos) keeps the whole target and Query stays empty.
  const auto question = target.find('?');
  parsed.Path = target.substr(0, question);
  parsed.Query = question == std::string::npos ? "" : target.substr(question + 1);
  return parsed;
}

// Compares the still-encoded name before each '=', or the whole pair when it has none. For
// "a=1&negotiateVersion=2" with key "negotiateVersion", the second pair matches.
bool QueryHasKey(std::string_view query, std::string_view key) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    const std::size_t end = std::min(query.find('&', pos), query.size());
    const std::string_view pair = query.substr(pos, end - pos);
    if (pair.substr(0, pair.find('=')) == key) return true;
    pos = end + 1;
  }
  return false;
}

HubEndpoint Finish(const ParsedUrl& parsed, std::string target, std::string_view scheme) {
  HubEndpoint endpoint;
  endpoint.Secure = parsed.Secure;
  endpoint.Host = parsed.Host;
  endpoint.Port = parsed.Port;
  endpoint.HostHeader = parsed.HostHeader;
  // The query, which may carry the connection token as id=, never reaches Display.
  endpoint.Display = std::string(scheme) + "://" + parsed.HostHeader + target.substr(0, target.find('?'));
  endpoint.Target = std::move(target);
  return endpoint;
}

std::string AddQuery(std::string query, std::string_view pair) {
  if (!query.empty()) query += '&';
  query += pair;
  return query;
}

}  // namespace

HubEndpoint NegotiateEndpoint(std::string_view hubUrl) {
  const ParsedUrl parsed = Parse(hubUrl);
  std::string path = parsed.Path;
  // "/hub" and "/hub/" both become "/hub/negotiate".
  path += path.back() == '/' ? "negotiate" : "/negotiate";
  std::string query = parsed.Query;
  // A negotiateVersion already in the URL is kept as given.
  if (!QueryHasKey(query, "negotiateVersion")) query = AddQuery(std::move(query), "negotiateVersion=1");
  return Finish(parsed, path + "?" + query, parsed.Secure ? "https" : "http");
}

HubEndpoint WebSocketEndpoint(std::string_view hubUrl, std::string_view connectionToken) {
  const ParsedUrl parsed = Parse(hubUrl);
  std::string query = parsed.Query;
  // An empty token adds no id pair, and an empty query adds no '?'.
  if (!connectionToken.empty())
    query = AddQuery(std::move(query), "id=" + text::PercentEncode(connectionToken));
  std::string target = parsed.Path;
  if (!query.empty()) target += "?" + query;
  return Finish(parsed, std::move(target), parsed.Secure ? "wss" : "ws");
}

}  // namespace morvantel::platform::hub
