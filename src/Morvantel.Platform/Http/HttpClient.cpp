/*
 * Every send method funnels into SendCoreAsync. That loop merges the client's default headers with
 * the request's own, hands one exchange to the transport, and follows redirects itself. It follows
 * at most 20 redirects and refuses a downgrade from https to http. A body is never sent to another
 * origin, and a POST becomes a GET on 301, 302 and 303. Authorization is dropped once the chain
 * leaves the first origin.
 */
#include "Morvantel.Platform/Http/HttpClient.h"

#include <stdexcept>

#include "Morvantel.Platform/Http/UrlOrigin.h"

namespace morvantel::platform::http {

namespace asio = boost::asio;

namespace {

// Counts redirects followed; the response to the 21st exchange is returned as is, even when it is
// a redirect.
constexpr int kMaxRedirects = 20;

bool IsRedirect(int status) noexcept {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A default header is left out when the request has a field of the same name, in any case. The
// request's fields come after the defaults. Authorization is removed last, so the request's own
// Authorization is dropped too.
HttpHeaders Merge(const HttpHeaders& defaults, const HttpHeaders& own, bool dropAuthorization) {
  HttpHeaders merged;
  for (const auto& field : defaults)
    if (!own.Contains(field.Name)) merged.Add(field.Name, field.Value);
  for (const auto& field : own) merged.Add(field.Name, field.Value);
  if (dropAuthorization) merged.Remove("Authorization");
  return merged;
}

}  // namespace

void HttpClient::SetBearerToken(std::string_view accessToken) {
  // Checked here, before Set, so an invalid token leaves the current header in place.
  if (!IsValidHeaderValue(accessToken))
    throw std::invalid_argument("A bearer token holds a line break or a NUL character.");
  defaultHeaders_.Set("Authorization", "Bearer " + std::string(accessToken));
}

asio::awaitable<HttpResponse> HttpClient::SendAsync(HttpRequest request, CancellationToken token) {
  co_return co_await SendCoreAsync(std::move(request), std::nullopt, std::move(token));
}

asio::awaitable<HttpResponse> HttpClient::GetAsync(std::string url, CancellationToken token) {
  co_return co_await SendCoreAsync(HttpRequest::Get(std::move(url)), std::nullopt, std::move(token));
}

asio::awaitable<HttpResponse> HttpClient::PostAsync(std::string url, HttpContent content,
                                                    CancellationToken token) {
  co_return co_await SendCoreAsync(HttpRequest::Post(std::move(url), std::move(content)), std::nullopt,
                                   std::move(token));
}

asio::awaitable<HttpResponse> HttpClient::DownloadToFileAsync(HttpRequest request,
                                                              std::filesystem::path target,
                                                              CancellationToken token) {
  co_return co_await SendCoreAsync(std::move(request), std::move(target), std::move(token));
}

asio::awaitable<HttpResponse> HttpClient::SendCoreAsync(HttpRequest request,
                                                        std::optional<std::filesystem::path> target,
                                                        CancellationToken token) {
  // Checked once before the loop; a later switch from POST to GET also clears the body, so the
  // rule still holds on every hop.
  if (request.Method == HttpMethod::Get && request.Content)
    throw std::invalid_argument("A GET request cannot carry a body.");
  // Stays true for the rest of the chain, even when a later redirect leads back to the first
  // origin.
  bool dropAuthorization = false;
  for (int redirects = 0;; ++redirects) {
    // Rebuilt on every hop from the current request, so a changed method, URL or body and the
    // current defaults all take effect.
    HttpExchange exchange{
        request.Method,      request.Url, Merge(defaultHeaders_, request.Headers, dropAuthorization),
        request.Content,     target,      request.MaxResponseBodyBytes,
        request.MaxFileBytes};
    auto result = co_await transport_->ExchangeAsync(std::move(exchange), token);
    auto& response = result.Response;
    // A redirect status without a usable Location, or any other status, ends the loop with that
    // response.
    if (request.Redirects == RedirectPolicy::DoNotFollow || !IsRedirect(response.StatusCode) ||
        result.RedirectUrl.empty() || redirects >= kMaxRedirects)
      co_return std::move(response);

    auto from = UrlOrigin::Of(request.Url);
    auto to = UrlOrigin::Of(result.RedirectUrl);
    // An unparsable origin on either side, or https to http, stops the chain and hands the
    // redirect response back.
    if (!from || !to || (from->Scheme == "https" && to->Scheme == "http")) co_return std::move(response);
    // 307 and 308 keep the method and body; 301, 302 and 303 do not.
    bool keepsBody = response.StatusCode == 307 || response.StatusCode == 308;
    bool sameOrigin = *from == *to;
    // A body (a form with a refresh token, say) never travels to another origin.
    if (keepsBody && request.Method == HttpMethod::Post && !sameOrigin) co_return std::move(response);
    // Only POST is switched to GET; its body and its explicit Content-Type header go with it.
    if (!keepsBody && request.Method == HttpMethod::Post) {
      request.Method = HttpMethod::Get;
      request.Content.reset();
      request.Headers.Remove("Content-Type");
    }
    if (!sameOrigin) dropAuthorization = true;
    // The Location from the transport becomes the next URL, and the loop counts one more redirect.
    request.Url = std::move(result.RedirectUrl);
  }
}

}  // namespace morvantel::platform::http
