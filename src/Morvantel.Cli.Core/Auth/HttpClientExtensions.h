#pragma once
// HTTP for session evaluation: a client prepared for the server (the stored access token as its bearer
// header unless the server says it needs no authentication), GET and POST under one retry rule for requests
// whose connection failed, and the URL checks that guard them.
//
// Provider discovery (GET "<base>/auth/config") is remembered from its first success for the life of this
// object, whatever base URL is asked later; the daemon creates one object for the process. Failed discoveries
// fall back to the stored tokens' provider and are not remembered.
//
// Retry rule: a response of any status is returned at once. A request error of reaching the server or of the
// connection (HttpTransferError::IsRetryable) is retried while the token is not cancelled and less than the
// window has passed since the call began, after waits of 250, 500, 1000, 2000, then 4000 ms each; every other
// failure, the transport's 100 s time-out included, reaches the caller unchanged.
//
// Redirects: GET, POST and discovery follow them only as RedirectPolicy::FollowSafely allows (never https to
// http; the Authorization header never goes to another origin).
//
// Threads: the functions may be used from any executor and several at once; the remembered provider is
// guarded. A client returned belongs to the caller and must not outlive the transport. The token store and
// the transport must outlive this object.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "Morvantel.Cli.Core/Auth/TokenStore.h"
#include "Morvantel.Cli.Core/Config/StandardError.h"
#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Async/Clock.h"
#include "Morvantel.Platform/Http/HttpClient.h"

namespace morvantel::core {

struct HttpRetryTimings {
  std::chrono::milliseconds FirstWait{250};
  std::chrono::milliseconds MaxWait{4000};
  std::chrono::milliseconds DefaultWindow{30'000};
};

struct HttpClientExtensionsOptions {
  // Waits between attempts; ends early with OperationCanceledError when the token fires.
  using DelayFunction =
      std::function<boost::asio::awaitable<void>(std::chrono::milliseconds, platform::CancellationToken)>;
  // Ends the process with the code. It must not return; a test's replacement throws instead.
  using ExitFunction = std::function<void(int exitCode)>;

  HttpRetryTimings Timings;
  // Measures the retry window.
  const platform::IClock* Clock = &platform::SystemClock::Instance();
  DelayFunction Delay;  // DelayAsync when empty
  StandardErrorWriter WriteLine = WriteStandardErrorLine;
  ExitFunction ExitProcess;  // std::_Exit when empty: no destructors run under live threads
};

class HttpClientExtensions {
 public:
  static constexpr std::string_view NoneProvider = "None";
  static constexpr std::string_view NotAuthenticatedLine =
      "Not authenticated. Run 'morvantel login' to authenticate.";
  static constexpr std::string_view ExpiredLine =
      "Authentication token has expired. Run 'morvantel login' to re-authenticate.";
  // For a server that no profile's server_url names (the token store then hands out nothing), with
  // "{Server}" standing for that server's URL.
  static constexpr std::string_view NoProfileLineTemplate =
      "Not authenticated to {Server}: no profile has this server as its server_url, and a sign-in goes only "
      "to "
      "its own server. Run 'morvantel login' for a profile of this server to authenticate.";
  static constexpr std::string_view MissingSchemeLine =
      "server_url is missing a scheme. Run: morvantel config set server_url https://<host>";
  static constexpr int MissingSchemeExitCode = 2;

  using RequestFactory = std::function<boost::asio::awaitable<platform::http::HttpResponse>()>;

  HttpClientExtensions(platform::http::HttpTransport& transport, TokenStore& tokens,
                       HttpClientExtensionsOptions options = {});

  // A new client: with "Authorization: Bearer <access token>" when the provider is not exactly "None" and
  // valid tokens exist; otherwise without, after one of the sign-in lines on standard error when the
  // provider is not "None" (the one of NoProfileLineTemplate, naming the base URL, when no profile is the
  // server's). `baseUrl` (else the resolved server URL, else MORVANTEL_URL, else
  // TokenStore::DefaultServerUrl) serves only the discovery, which alone sees `token`. Throws what the token
  // store throws.
  boost::asio::awaitable<std::unique_ptr<platform::http::HttpClient>> CreateAuthenticatedClientAsync(
      std::optional<std::string> baseUrl, platform::CancellationToken token = {});

  // The remembered provider, else the server's ("None" for a JSON null body or a null provider), else the
  // stored tokens' provider ("None" without tokens or provider). Never fails on the request; a failure of
  // the token store reaches the caller. Ends the process when no provider is remembered and `baseUrl` is not
  // acceptable.
  boost::asio::awaitable<std::string> DiscoverProviderAsync(std::string baseUrl,
                                                            platform::CancellationToken token = {});
  std::optional<std::string> CachedProvider() const;

  // True for an absolute http or https URL (scheme in any case) with a host.
  static bool IsAcceptableUrl(std::optional<std::string_view> url) noexcept;
  // Writes MissingSchemeLine and ends the process with exit code 2 unless IsAcceptableUrl(url).
  void EnsureAbsolute(std::optional<std::string_view> url) const;

  // GET or POST of `url` through `client` under SendWithRetryAsync, with a new request per attempt (the POST
  // sends the same buffered body each time) and `window` or Timings.DefaultWindow. EnsureAbsolute runs first.
  boost::asio::awaitable<platform::http::HttpResponse> GetWithRetryAsync(
      platform::http::HttpClient& client, std::string url,
      std::optional<std::chrono::milliseconds> window = {}, platform::CancellationToken token = {});
  boost::asio::awaitable<platform::http::HttpResponse> PostWithRetryAsync(
      platform::http::HttpClient& client, std::string url, platform::http::HttpContent content,
      std::optional<std::chrono::milliseconds> window = {}, platform::CancellationToken token = {});

  // Runs `send` until it returns a response or fails in a way the retry rule does not retry. A cancelled
  // wait throws OperationCanceledError.
  boost::asio::awaitable<platform::http::HttpResponse> SendWithRetryAsync(
      RequestFactory send, std::chrono::milliseconds window, platform::CancellationToken token = {});

 private:
  std::string DefaultBaseUrl() const;

  platform::http::HttpTransport* transport_;
  TokenStore* tokens_;
  HttpClientExtensionsOptions options_;
  mutable std::mutex cachedMutex_;
  std::optional<std::string> cachedProvider_;  // guarded by cachedMutex_
};

}  // namespace morvantel::core
