/*
 * Builds HTTP clients for the server and sends GET and POST with retries.
 * CreateAuthenticatedClientAsync picks a base URL and asks DiscoverProviderAsync for the provider.
 * Unless that provider is "None", it takes the bearer token from the token store or writes one of
 * the sign-in lines. Discovery reads cachedProvider_ under cachedMutex_ before any request and
 * writes it only after a successful answer. The GET and POST helpers wrap a request factory that
 * SendWithRetryAsync calls once per attempt, so each retry sends a fresh request.
 */
#include "Morvantel.Cli.Core/Auth/HttpClientExtensions.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "Morvantel.Cli.Core/Config/AppConfig.h"
#include "Morvantel.Cli.Core/Json/MorvantelJsonContext.h"
#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Http/LogSafeUrl.h"
#include "Morvantel.Platform/Http/UrlOrigin.h"

namespace morvantel::core {

namespace asio = boost::asio;
namespace http = platform::http;
using platform::CancellationToken;

HttpClientExtensions::HttpClientExtensions(http::HttpTransport& transport, TokenStore& tokens,
                                           HttpClientExtensionsOptions options)
    : transport_(&transport), tokens_(&tokens), options_(std::move(options)) {
  if (!options_.Delay) {
    options_.Delay = [](std::chrono::milliseconds wait, CancellationToken token) {
      return platform::DelayAsync(wait, std::move(token));
    };
  }
  if (!options_.ExitProcess) options_.ExitProcess = [](int exitCode) { std::_Exit(exitCode); };
}

bool HttpClientExtensions::IsAcceptableUrl(std::optional<std::string_view> url) noexcept {
  // UrlOrigin::Of may throw on odd input; catching everything keeps the noexcept promise, since an
  // escaping exception would call std::terminate.
  try {
    return url && http::UrlOrigin::Of(*url).has_value();
  } catch (...) {
    return false;
  }
}

void HttpClientExtensions::EnsureAbsolute(std::optional<std::string_view> url) const {
  if (IsAcceptableUrl(url)) return;
  options_.WriteLine(MissingSchemeLine);
  options_.ExitProcess(MissingSchemeExitCode);
  // Reached only when a replaced ExitProcess returns, so the caller never goes on with an unusable
  // URL.
  throw std::logic_error("The process exit returned.");
}

std::optional<std::string> HttpClientExtensions::CachedProvider() const {
  std::lock_guard lock(cachedMutex_);
  return cachedProvider_;
}

std::string HttpClientExtensions::DefaultBaseUrl() const {
  if (auto resolved = AppConfig::ResolvedServerUrl()) return *resolved;
  if (const char* env = std::getenv("MORVANTEL_URL")) return env;
  return std::string(TokenStore::DefaultServerUrl);
}

asio::awaitable<std::unique_ptr<http::HttpClient>> HttpClientExtensions::CreateAuthenticatedClientAsync(
    std::optional<std::string> baseUrl, CancellationToken token) {
  auto client = std::make_unique<http::HttpClient>(*transport_);
  auto url = baseUrl ? std::move(*baseUrl) : DefaultBaseUrl();
  const auto provider = co_await DiscoverProviderAsync(url, token);
  // "None" means the server needs no sign-in: the client goes back without a bearer header and the
  // token store is not consulted.
  if (provider == NoneProvider) co_return client;

  if (auto tokens = co_await tokens_->GetValidTokensAsync()) {
    client->SetBearerToken(tokens->AccessToken().value_or(std::string()));
    co_return client;
  }
  // Tokens are stored but GetValidTokensAsync gave none back, so they expired and were not
  // renewed; with no file but a profile for the server, the user never signed in.
  if (const auto stored = co_await tokens_->LoadAsync()) {
    options_.WriteLine(ExpiredLine);
  } else if (tokens_->ResolveTokenProfile()) {
    options_.WriteLine(NotAuthenticatedLine);
  } else {
    std::string line(NoProfileLineTemplate);
    const std::string_view mark = "{Server}";
    // The template holds "{Server}" once, so find succeeds; the URL passes through LogSafeUrl
    // before it reaches standard error.
    line.replace(line.find(mark), mark.size(), http::LogSafeUrl(url));
    options_.WriteLine(line);
  }
  co_return client;
}

asio::awaitable<std::string> HttpClientExtensions::DiscoverProviderAsync(std::string baseUrl,
                                                                         CancellationToken token) {
  // A remembered provider answers before EnsureAbsolute, so once one is cached even an unusable
  // base URL does not end the process.
  if (auto cached = CachedProvider()) co_return *cached;
  EnsureAbsolute(baseUrl);

  std::optional<std::string> discovered;
  try {
    http::HttpClient client(*transport_);
    auto request = http::HttpRequest::Get(baseUrl + "/auth/config");
    request.Redirects = http::RedirectPolicy::FollowSafely;
    auto response = co_await client.SendAsync(std::move(request), token);
    if (response.IsSuccessStatusCode()) {
      const auto body = MorvantelJsonContext::Default().AuthDiscoveryResponse().Deserialize(response.Body);
      // Any success is a definite answer: a null body or null provider becomes "None" and is
      // remembered; a failing status leaves discovered empty.
      discovered = body && body->Provider() ? *body->Provider() : std::string(NoneProvider);
    }
  } catch (...) {
    // Unreachable server, time-out, cancellation or an unreadable answer: the stored tokens decide below.
  }
  if (discovered) {
    std::lock_guard lock(cachedMutex_);
    cachedProvider_ = *discovered;
    co_return *discovered;
  }

  // The fallback to the stored provider is not remembered, so the next call asks the server again.
  const auto stored = co_await tokens_->LoadAsync();
  co_return stored && stored->Provider() ? *stored->Provider() : std::string(NoneProvider);
}

asio::awaitable<http::HttpResponse> HttpClientExtensions::GetWithRetryAsync(
    http::HttpClient& client, std::string url, std::optional<std::chrono::milliseconds> window,
    CancellationToken token) {
  EnsureAbsolute(url);
  // The factory keeps copies of url and token but only a reference to client, which must outlive
  // every attempt.
  RequestFactory send = [&client, url, token] {
    auto request = http::HttpRequest::Get(url);
    request.Redirects = http::RedirectPolicy::FollowSafely;
    return client.SendAsync(std::move(request), token);
  };
  co_return co_await SendWithRetryAsync(std::move(send), window.value_or(options_.Timings.DefaultWindow),
                                        token);
}

asio::awaitable<http::HttpResponse> HttpClientExtensions::PostWithRetryAsync(
    http::HttpClient& client, std::string url, http::HttpContent content,
    std::optional<std::chrono::milliseconds> window, CancellationToken token) {
  EnsureAbsolute(url);
  // The lambda holds its own content, from which every attempt builds its POST with the same body.
  RequestFactory send = [&client, url, content, token] {
    auto request = http::HttpRequest::Post(url, content);
    request.Redirects = http::RedirectPolicy::FollowSafely;
    return client.SendAsync(std::move(request), token);
  };
  co_return co_await SendWithRetryAsync(std::move(send), window.value_or(options_.Timings.DefaultWindow),
                                        token);
}

asio::awaitable<http::HttpResponse> HttpClientExtensions::SendWithRetryAsync(RequestFactory send,
                                                                             std::chrono::milliseconds window,
                                                                             CancellationToken token) {
  // The window is measured from this one start, so the waits count against it.
  const auto start = options_.Clock->SteadyNow();
  auto wait = options_.Timings.FirstWait;
  for (;;) {
    try {
      // Any response, a 500 included, ends the loop; only a thrown HttpTransferError is considered
      // for another attempt.
      co_return co_await send();
    } catch (const http::HttpTransferError& error) {
      // Judged when the failure is caught: a wait that begins just inside the window still gets its attempt.
      if (!error.IsRetryable() || token.IsCancellationRequested() ||
          options_.Clock->SteadyNow() - start >= window)
        throw;
    }
    co_await options_.Delay(wait, token);
    // Doubling capped at MaxWait: with the default timings the waits run 250, 500, 1000, 2000,
    // 4000, 4000 ms and so on until the window closes.
    wait = std::min(wait * 2, options_.Timings.MaxWait);
  }
}

}  // namespace morvantel::core
