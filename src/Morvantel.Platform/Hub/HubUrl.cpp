#include "Morvantel.Platform/Hub/HubUrl.h"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>

#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Text/PercentEncoding.h"

namespace morvantel::platform::hub {

namespace {

struct ParsedUrl {
  bool Secure = false;
  std::string Host;
  std::string Port;
  std::string HostHeader;
  std::string Authority;  // as written, for Display
  std::string Path;       // encoded
  std::string Query;      // encoded, without '?'
  bool HasQuery = false;
};

ParsedUrl Parse(std::string_view url) {
  auto result = boost::urls::parse_absolute_uri(url);
  if (!result) throw MorvantelError("The hub URL is not an absolute URL.");
  const boost::urls::url_view& view = *result;
  ParsedUrl parsed;
  // Known schemes are told apart in any letter case ("HTTP://" is "http://").
  using boost::urls::scheme;
  const scheme id = view.scheme_id();
  if (id == scheme::https || id == scheme::wss) {
    parsed.Secure = true;
  } else if (id != scheme::http && id != scheme::ws) {
    throw MorvantelError("The hub URL must use http or https.");
  }
  if (!view.has_authority() || view.encoded_host().empty()) throw MorvantelError("The hub URL has no host.");
  std::string host(view.encoded_host());
  parsed.HostHeader = host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else {
    host = std::string(view.host());  // a registered name may be percent-encoded
  }
  parsed.Host = host;
  if (view.has_port() && !view.port().empty()) {
    parsed.Port = std::string(view.port());
    parsed.HostHeader += ":" + parsed.Port;
  } else {
    parsed.Port = parsed.Secure ? "443" : "80";
  }
  parsed.Authority = std::string(view.encoded_host_and_port());
  parsed.Path = std::string(view.encoded_path());
  if (parsed.Path.empty()) parsed.Path = "/";
  parsed.HasQuery = view.has_query();
  parsed.Query = std::string(view.encoded_query());
  return parsed;
}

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
  endpoint.Display = std::string(scheme) + "://" + parsed.Authority + target.substr(0, target.find('?'));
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
  path += path.back() == '/' ? "negotiate" : "/negotiate";
  std::string query = parsed.Query;
  if (!QueryHasKey(query, "negotiateVersion")) query = AddQuery(std::move(query), "negotiateVersion=1");
  return Finish(parsed, path + "?" + query, parsed.Secure ? "https" : "http");
}

HubEndpoint WebSocketEndpoint(std::string_view hubUrl, std::string_view connectionToken) {
  const ParsedUrl parsed = Parse(hubUrl);
  std::string query = parsed.Query;
  if (!connectionToken.empty())
    query = AddQuery(std::move(query), "id=" + text::PercentEncode(connectionToken));
  std::string target = parsed.Path;
  if (!query.empty()) target += "?" + query;
  return Finish(parsed, std::move(target), parsed.Secure ? "wss" : "ws");
}

}  // namespace morvantel::platform::hub
