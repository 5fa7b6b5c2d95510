/*
 * Runs HttpClientExtensions against real loopback sockets. It covers provider discovery at
 * /auth/config, the Bearer header an authenticated client adds, how the base URL is chosen,
 * redirects, and retries of dropped or refused connections. AuthenticatedClient sends user lines
 * to errorLines_, turns ExitProcess into a thrown ProcessExit, and resolves the server URL to
 * server_. RetryOverSockets adds a Delay that only advances the manual clock, so a one-second
 * window allows the same number of attempts on any machine. Tests create a new
 * HttpClientExtensions whenever a remembered provider would skew the result.
 */
#include "Morvantel.Cli.Core/Auth/HttpClientExtensions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "AuthFixture.h"
#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Http/HttpTransferError.h"

namespace morvantel::core::testing {
namespace {

using namespace std::chrono_literals;
using platform::CancellationToken;
using platform::http::HttpClient;
using platform::http::HttpContent;
using platform::http::HttpErrorKind;
using platform::http::HttpTransferError;

// Carries the exit code out of the ExitProcess hook as an exception, so a test can catch it
// instead of losing the process.
struct ProcessExit {
  int code;
};

class AuthenticatedClient : public AuthFixture {
 protected:
  AuthenticatedClient() {
    options_.WriteLine = [this](std::string_view line) { errorLines_.emplace_back(line); };
    // Throwing ends the coroutine that asked to exit, and tests observe that as EXPECT_THROW(...,
    // ProcessExit).
    options_.ExitProcess = [](int code) { throw ProcessExit{code}; };
    // CreateAuthenticatedClientAsync uses this resolved URL when it is given no base URL, as the
    // base-URL test shows.
    UseServerUrl(server_.BaseUrl());
  }

  // Answers "/auth/config" with `config`, refuses "/auth/refresh", and 200 to everything else.
  void ServeConfig(ScriptedResponse config) {
    // `config` is copied into the handler. The 401 on /auth/refresh makes every renewal of expired
    // tokens fail, so those cases print the expired-token line instead of getting a token.
    server_.SetHandler([config](const morvantel::testing::RecordedRequest& request) {
      if (request.Target == "/auth/config") return config;
      if (request.Target == "/auth/refresh") return ScriptedResponse::WithStatus(401);
      return ScriptedResponse::Ok("data");
    });
  }
  // Counts only discovery requests among everything recorded, so a test can tell whether a second
  // DiscoverProviderAsync reached the server.
  std::size_t DiscoveryRequests() const {
    std::size_t count = 0;
    for (const auto& request : server_.Requests()) count += request.Target == "/auth/config" ? 1 : 0;
    return count;
  }
  // The Authorization header that a GET through `client` carries, if any.
  std::optional<std::string> AuthorizationSentBy(HttpClient& client, HttpClientExtensions& extensions) {
    // The index of the request this GET is about to add, so the header is read from that request
    // and not from an earlier discovery or renewal request.
    const auto before = server_.RequestCount();
    EXPECT_EQ(Run(extensions.GetWithRetryAsync(client, server_.Url("/api/evals/1"))).Body, "data");
    return server_.Requests().at(before).Header("Authorization");
  }

  HttpClientExtensionsOptions options_;
};

// A success with a readable body is remembered, and JSON null, {} and a null provider all read as
// None. A 404, an empty or non-JSON body or a dropped connection gives the fallback and is asked
// again next time.
TEST_F(AuthenticatedClient, DiscoveryRemembersOnlyReadableSuccessAnswers) {
  struct Case {
    std::string name;
    ScriptedResponse answer;
    std::string provider;
    bool cached;
  } cases[] = {
      {"None", ScriptedResponse::Ok(R"({"provider":"None","client_id":"c"})"), "None", true},
      {"JSON null", ScriptedResponse::Ok("null"), "None", true},
      {"empty object", ScriptedResponse::Ok("{}"), "None", true},
      {"null provider", ScriptedResponse::Ok(R"({"provider":null})"), "None", true},
      {"empty provider", ScriptedResponse::Ok(R"({"provider":""})"), "", true},
      {"lower case", ScriptedResponse::Ok(R"({"provider":"none"})"), "none", true},
      {"not found", ScriptedResponse::WithStatus(404), "GitHubApp", false},
      {"empty body", ScriptedResponse::Ok(""), "GitHubApp", false},
      {"not JSON", ScriptedResponse::Ok("<html>"), "GitHubApp", false},
      {"dropped", ScriptedResponse::Failing(ScriptedResponse::Fault::CloseBeforeResponse), "GitHubApp",
       false},
  };
  // With a valid token file the fallback is GitHubApp; the end of the test shows the fallback is
  // None once the file is gone.
  WriteProfile(Json(Tokens(Now().AddSeconds(3600))));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new instance for each case, because a remembered provider would answer without sending any
    // request.
    HttpClientExtensions extensions(transport_, store_, options_);
    ServeConfig(c.answer);
    EXPECT_EQ(Run(extensions.DiscoverProviderAsync(server_.BaseUrl())), c.provider);
    EXPECT_EQ(extensions.CachedProvider().has_value(), c.cached);
    // A later discovery, even for another base URL, asks again only when nothing was remembered.
    ServeConfig(ScriptedResponse::Ok(R"({"provider":"Later"})"));
    const auto before = DiscoveryRequests();
    // When the provider was remembered, the base URL is one the test server does not listen on,
    // and the answer still comes back with no new request.
    EXPECT_EQ(Run(extensions.DiscoverProviderAsync(c.cached ? "http://127.0.0.1:1" : server_.BaseUrl())),
              c.cached ? c.provider : "Later");
    EXPECT_EQ(DiscoveryRequests() - before, c.cached ? 0u : 1u);
  }
  EXPECT_TRUE(errorLines_.empty());

  // Without stored tokens the fallback is "None"; the discovery itself carries no Authorization.
  std::filesystem::remove(ProfileFile());
  HttpClientExtensions extensions(transport_, store_, options_);
  // A 500 is not remembered, and with no token file the fallback is None.
  ServeConfig(ScriptedResponse::WithStatus(500));
  EXPECT_EQ(Run(extensions.DiscoverProviderAsync(server_.BaseUrl() + "/")), "None");
  // The trailing slash of the base URL is kept and the path appended to it, giving //auth/config.
  EXPECT_EQ(server_.Requests().back().Target, "//auth/config");
  EXPECT_FALSE(server_.Requests().back().Header("Authorization").has_value());
}

// Provider None sends no header. Valid tokens with GitHubApp or an empty provider send one.
// Lower-case "none" still needs tokens, so a missing file prints the not-authenticated line.
// Expired tokens whose renewal is refused print the expired line and send no header.
TEST_F(AuthenticatedClient, TheBearerHeaderAndTheSignInLinesFollowProviderAndTokens) {
  const auto expired = Json(Tokens(Now().AddSeconds(-60)));
  const auto valid = Json(Tokens(Now().AddSeconds(3600)));
  struct Case {
    std::string name;
    std::string provider;
    std::optional<std::string> tokenFile;
    std::optional<std::string> authorization;
    std::vector<std::string> lines;
  } cases[] = {
      {"no authentication", R"({"provider":"None"})", valid, std::nullopt, {}},
      {"valid tokens", R"({"provider":"GitHubApp"})", valid, "Bearer access-old", {}},
      {"empty provider", R"({"provider":""})", valid, "Bearer access-old", {}},
      {"no tokens",
       R"({"provider":"none"})",
       std::nullopt,
       std::nullopt,
       {"Not authenticated. Run 'morvantel login' to authenticate."}},
      {"refresh refused",
       R"({"provider":"GitHubApp"})",
       expired,
       std::nullopt,
       {"Authentication token has expired. Run 'morvantel login' to re-authenticate."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a token file, and errorLines_ is cleared so that only this case's
    // lines are compared.
    std::filesystem::remove(ProfileFile());
    if (c.tokenFile) WriteProfile(*c.tokenFile);
    errorLines_.clear();
    // c.provider is the entire body of the /auth/config answer.
    ServeConfig(ScriptedResponse::Ok(c.provider));
    HttpClientExtensions extensions(transport_, store_, options_);
    auto client = Run(extensions.CreateAuthenticatedClientAsync(std::nullopt));
    EXPECT_EQ(AuthorizationSentBy(*client, extensions), c.authorization);
    EXPECT_EQ(errorLines_, c.lines);
  }
  for (const auto& line : errorLines_) EXPECT_EQ(line.find("access-old"), std::string::npos);

  // The daemon's store, for a server that no profile names: no header, whatever the tokens, and the line
  // says which server.
  WriteConfig(
      R"({"version":2,"active_profile":"default","profiles":{"default":{"server_url":"http://elsewhere"}}})");
  // The config's only profile names a different server, so no profile matches server_, and a store
  // bound to server_ must not use the default profile's valid tokens.
  WriteProfile(valid);
  errorLines_.clear();
  ServeConfig(ScriptedResponse::Ok(R"({"provider":"GitHubApp"})"));
  // Built without WriteLine, so the line compared below reaches errorLines_ through the
  // extensions' own WriteLine.
  TokenStoreOptions serverOptions;
  serverOptions.ConfigDir = ConfigDir();
  serverOptions.Clock = &clock_;
  serverOptions.Server = TokenServer{server_.BaseUrl(), std::nullopt};
  TokenStore serverStore(io_.get_executor(), transport_, serverOptions);
  HttpClientExtensions extensions(transport_, serverStore, options_);
  auto client = Run(extensions.CreateAuthenticatedClientAsync(std::nullopt));
  EXPECT_EQ(AuthorizationSentBy(*client, extensions), std::nullopt);
  EXPECT_EQ(errorLines_, std::vector<std::string>{"Not authenticated to " + server_.BaseUrl() +
                                                  ": no profile has this server as its server_url, "
                                                  "and a sign-in goes only to its own server. Run 'morvantel "
                                                  "login' for a profile of this server to authenticate."});
}

// The base URL is chosen in order: the explicit argument, then the resolved URL, then
// MORVANTEL_URL once AppConfig has been cleared.
TEST_F(AuthenticatedClient, TheBaseUrlComesFromTheArgumentTheResolvedUrlOrMorvantelUrl) {
  ServeConfig(ScriptedResponse::Ok(R"({"provider":"None"})"));
  TestHttpServer other;
  other.SetHandler([](const auto&) { return ScriptedResponse::Ok(R"({"provider":"None"})"); });
  {
    HttpClientExtensions extensions(transport_, store_, options_);
    // The argument wins over the resolved server_, which gets no request at all.
    Run(extensions.CreateAuthenticatedClientAsync(other.BaseUrl()));
    EXPECT_EQ(other.RequestCount(), 1u);
    EXPECT_EQ(server_.RequestCount(), 0u);
  }
  {
    HttpClientExtensions extensions(transport_, store_, options_);
    Run(extensions.CreateAuthenticatedClientAsync(std::nullopt));
    EXPECT_EQ(server_.RequestCount(), 1u);
  }
  // With the resolution cleared, MORVANTEL_URL is the only remaining source.
  AppConfig::ResetForTests();
  serverUrlEnv_.Set(other.BaseUrl());
  {
    HttpClientExtensions extensions(transport_, store_, options_);
    Run(extensions.CreateAuthenticatedClientAsync(std::nullopt));
    EXPECT_EQ(other.RequestCount(), 2u);
  }
  // An empty MORVANTEL_URL is used as it stands, and fails the URL check.
  serverUrlEnv_.Set("");
  HttpClientExtensions extensions(transport_, store_, options_);
  // The empty value is not replaced by any other source; it fails IsAcceptableUrl, and the exit
  // hook throws.
  EXPECT_THROW(Run(extensions.CreateAuthenticatedClientAsync(std::nullopt)), ProcessExit);
}

// The first request carries the token and the redirect is followed. The server on another port is
// another origin, and its request arrives without Authorization.
TEST_F(AuthenticatedClient, TheBearerHeaderNeverFollowsARedirectToAnotherOrigin) {
  WriteProfile(Json(Tokens(Now().AddSeconds(3600))));
  TestHttpServer elsewhere;
  server_.SetHandler([&elsewhere](const morvantel::testing::RecordedRequest& request) {
    if (request.Target == "/auth/config") return ScriptedResponse::Ok(R"({"provider":"GitHubApp"})");
    return Redirect(302, elsewhere.Url("/moved"));
  });
  HttpClientExtensions extensions(transport_, store_, options_);
  auto client = Run(extensions.CreateAuthenticatedClientAsync(std::nullopt));
  EXPECT_EQ(Run(extensions.GetWithRetryAsync(*client, server_.Url("/api/x"))).StatusCode, 200);
  EXPECT_EQ(server_.Requests().back().Header("Authorization"), "Bearer access-old");
  ASSERT_EQ(elsewhere.RequestCount(), 1u);
  EXPECT_FALSE(elsewhere.Requests().at(0).Header("Authorization").has_value());
}

// Uses a Delay that never sleeps: it checks for cancellation and then moves the manual clock
// forward by the requested wait.
class RetryOverSockets : public AuthenticatedClient {
 protected:
  RetryOverSockets() {
    // The window counts only the waits, so the number of attempts does not depend on the machine's speed.
    options_.Clock = &clock_;
    options_.Delay = [this](std::chrono::milliseconds wait,
                            CancellationToken token) -> asio::awaitable<void> {
      token.ThrowIfCancellationRequested();
      clock_.Advance(wait);
      co_return;
    };
  }
  // One client on the fixture's transport, shared by these tests; the short-timeout test builds
  // its own client.
  HttpClient client_{transport_};
};

// Ten dropped connections are queued, but the 1 s window stops after four attempts. Waits of 250
// and 500 ms leave 750 ms elapsed, a 1000 ms wait follows, and then the window is over. Every
// attempt resends the same method and body.
TEST_F(RetryOverSockets, DroppedConnectionsAreRetriedWithTheSameBody) {
  for (int i = 0; i < 10; ++i)
    server_.Enqueue(ScriptedResponse::Failing(ScriptedResponse::Fault::CloseBeforeResponse));
  HttpClientExtensions extensions(transport_, store_, options_);
  EXPECT_THROW(Run(extensions.PostWithRetryAsync(client_, server_.Url("/api/evals"),
                                                 HttpContent::Json(R"({"n":1})"), 1s)),
               HttpTransferError);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.Method, "POST");
    EXPECT_EQ(request.Body, R"({"n":1})");
  }

  // Refused connections are retried the same way.
  server_.SetCloseOnAccept(true);
  // The server now drops each connection as soon as it accepts it, so attempts are counted by
  // accepted connections; the window again gives four.
  const auto accepted = server_.AcceptedConnections();
  EXPECT_THROW(Run(extensions.GetWithRetryAsync(client_, server_.Url("/api/x"), 1s)), HttpTransferError);
  EXPECT_EQ(server_.AcceptedConnections() - accepted, 4u);
}

TEST_F(RetryOverSockets, StatusesAndTheRequestTimeOutAreNotRetried) {
  HttpClientExtensions extensions(transport_, store_, options_);
  // A 503 is an answer, so it is returned as it came after a single request.
  server_.Enqueue(ScriptedResponse::WithStatus(503, "busy"));
  const auto response = Run(extensions.GetWithRetryAsync(client_, server_.Url("/api/x")));
  EXPECT_EQ(response.StatusCode, 503);
  EXPECT_EQ(response.Body, "busy");
  EXPECT_EQ(server_.RequestCount(), 1u);

  // A transport whose 200 ms request timeout fires long before the answer delayed by 3 s. The
  // timeout arrives as HttpErrorKind::Timeout and is not retried, so the server sees exactly one
  // more request.
  platform::http::HttpTransportOptions shortOptions;
  shortOptions.RequestTimeout = 200ms;
  platform::http::HttpTransport shortTimeOut(shortOptions);
  HttpClient client(shortTimeOut);
  server_.Enqueue(Delayed("late", 3s));
  try {
    Run(extensions.PostWithRetryAsync(client, server_.Url("/api/y"), HttpContent::Json("{}")));
    ADD_FAILURE() << "answered";
  } catch (const HttpTransferError& error) {
    EXPECT_EQ(error.Kind(), HttpErrorKind::Timeout);
  }
  EXPECT_EQ(server_.RequestCount(), 2u);
}

TEST_F(RetryOverSockets, CancellingDuringAWaitEndsTheCall) {
  options_.Delay = {};  // the real delay, cancelled long before it ends
  // A 60 s first wait, so the stop below arrives while the call is waiting between attempts and
  // not during an attempt.
  options_.Timings.FirstWait = 60s;
  HttpClientExtensions extensions(transport_, store_, options_);
  server_.SetHandler(
      [](const auto&) { return ScriptedResponse::Failing(ScriptedResponse::Fault::CloseBeforeResponse); });
  platform::StopSource stop;
  // Runs on io_ beside the call. It polls until the first attempt reaches the server, allows 20 ms
  // for that attempt to fail, and then requests the stop.
  auto cancelAfterFirstAttempt = [&]() -> asio::awaitable<void> {
    while (server_.RequestCount() == 0) co_await platform::DelayAsync(5ms);
    co_await platform::DelayAsync(20ms);
    stop.RequestStop();
  };
  asio::co_spawn(io_, cancelAfterFirstAttempt(), asio::detached);
  EXPECT_THROW(Run(extensions.GetWithRetryAsync(client_, server_.Url("/api/x"), 120s, stop.Token())),
               platform::OperationCanceledError);
  // The stop ends the wait with OperationCanceledError before any second attempt is made.
  EXPECT_EQ(server_.RequestCount(), 1u);
}

}  // namespace
}  // namespace morvantel::core::testing
