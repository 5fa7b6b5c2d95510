/*
 * Drives TokenStore::GetValidTokensAsync against the plain loopback server, acting as the tool's
 * server for /auth/refresh, and the TLS server, acting as the identity provider for /oauth/token.
 * Each test writes a token file and lets the store decide whether to renew. It then checks the
 * requests sent, the value returned, the file left behind and the warnings logged. TakeWarnings
 * empties the captured log after every step and checks each entry. The later tests cover callers
 * on two threads sharing one renewal, cancelling one waiter, and CloseAsync stopping a renewal in
 * flight.
 */
#include "Morvantel.Cli.Core/Auth/TokenStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "AuthFixture.h"
#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Http/HttpTransferError.h"
#include "Support/AsyncTesting.h"

namespace morvantel::core::testing {
namespace {

using namespace std::chrono_literals;

class TokenRenewal : public AuthFixture {
 protected:
  // The server refresh goes to the resolved URL, so it reaches server_ unless a test changes the
  // URL.
  TokenRenewal() { UseServerUrl(server_.BaseUrl()); }

  std::optional<StoredTokens> Renew() { return Run(store_.GetValidTokensAsync()); }
  // Adds both servers together, so a case that must send nothing is checked against both renewal
  // paths.
  std::size_t Requests() const { return server_.RequestCount() + tlsServer_.RequestCount(); }

  // The store's warnings since the last call: one per renewal that gave none, saying why, never a token.
  std::vector<std::string> TakeWarnings() {
    std::vector<std::string> warnings;
    for (const auto& entry : logs_.Sink().Entries()) {
      // Any other level or event name fails the test, so the store must log nothing else during
      // these tests.
      EXPECT_EQ(entry.Level, platform::logging::LogLevel::Warning);
      EXPECT_EQ(entry.EventName, "LogRenewalFailed");
      for (const char* secret : {"access-old", "refresh-old"})
        EXPECT_EQ(entry.Message.find(secret), std::string::npos) << entry.Message;
      warnings.push_back(entry.Message);
    }
    logs_.Sink().Clear();
    return warnings;
  }
};

// The expected warning text; tests pass "the server" or "the identity provider" as the provider.
std::vector<std::string> RenewalFailed(std::string_view provider, std::string_view reason) {
  return {"Renewing the sign-in through " + std::string(provider) + " failed (" + std::string(reason) +
          "); going on without a token"};
}

// Renewal happens only when the expiry is 30 s away or less and the provider is exactly GitHubApp
// or Auth0. Auth0 also needs a refresh token, a client id and a domain that is a host name. Any
// other file is left untouched, and unless still valid it gives none.
TEST_F(TokenRenewal, OnlyExpiredTokensOfARenewingProviderWithItsParametersAreRenewed) {
  server_.SetHandler(
      [](const auto&) { return ScriptedResponse::Ok(R"({"access_token":"new","expires_in":3600})"); });
  tlsServer_.SetHandler(
      [](const auto&) { return ScriptedResponse::Ok(R"({"access_token":"new","expires_in":3600})"); });
  // An hour in the past, far beyond the 30 s margin.
  const auto expired = Now().AddSeconds(-3600);
  // Starts from identity-provider tokens and applies one change, so each case lacks exactly one
  // thing renewal needs.
  auto withAuth0 = [&](auto change) {
    auto values = Auth0Tokens(expired).ToValues();
    change(values);
    return Json(StoredTokens(values));
  };
  struct Case {
    std::string name;
    std::string file;
    std::size_t requests;
    bool renewed;
  } cases[] = {
      {"valid 31 s ahead", Json(Tokens(Now().AddSeconds(31))), 0, false},
      {"30 s ahead", Json(Tokens(Now().AddSeconds(30))), 1, true},
      {"server, expired", Json(Tokens(expired)), 1, true},
      {"identity provider, expired", Json(Auth0Tokens(expired)), 1, true},
      {"provider absent",
       R"({"access_token":"a","refresh_token":"r","expires_at":"2001-01-01T00:00:00+00:00","github_username":"u"})",
       0, false},
      {"provider null", Json(Tokens(expired, std::nullopt)), 0, false},
      {"provider in another case", Json(Tokens(expired, std::string("auth0"))), 0, false},
      {"unknown provider", Json(Tokens(expired, std::string("Other"))), 0, false},
      {"no client id", withAuth0([](auto& v) { v.ClientId = std::nullopt; }), 0, false},
      {"no refresh token", withAuth0([](auto& v) { v.RefreshToken = std::nullopt; }), 0, false},
      {"no domain", withAuth0([](auto& v) { v.Auth0Domain = std::nullopt; }), 0, false},
      {"domain that is not a host name", withAuth0([&](auto& v) { v.Auth0Domain = "x@" + *v.Auth0Domain; }),
       0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteProfile(c.file);
    const auto before = Requests();
    const auto result = Renew();
    EXPECT_EQ(Requests() - before, c.requests);
    if (c.renewed) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->AccessToken(), "new");
      EXPECT_EQ(ReadProfileTokens(), *result);
    } else {
      EXPECT_EQ(ReadProfile(), c.file);
      // Only the still-valid case returns the old tokens; an expired file that cannot be renewed
      // gives none without any request.
      if (c.requests == 0 && c.name.starts_with("valid")) {
        EXPECT_EQ(result.value().AccessToken(), "access-old");
      } else {
        EXPECT_FALSE(result.has_value());
      }
    }
  }
}

// Checks the form sent to the identity provider and how its answer is merged with the stored
// fields. The saved file has its expiry taken from expires_in against the manual clock, written
// with a +00:00 offset, and mode 0600.
TEST_F(TokenRenewal, TheIdentityProviderGetsAFormAndItsAnswerIsSavedInUtc) {
  WriteProfile(Json(Auth0Tokens(Now().AddSeconds(-10))));
  tlsServer_.Enqueue(ScriptedResponse::Ok(
      R"({"access_token":"new-1","refresh_token":"refresh-2","expires_in":3600,"id_token":"x"})"));
  const auto renewed = Renew();
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(renewed->RefreshToken(), "refresh-2");
  EXPECT_EQ(renewed->ExpiresAt().UtcTicks(), Now().AddSeconds(3600).UtcTicks());
  EXPECT_EQ(renewed->GitHubUsername(), "octo");
  EXPECT_EQ(renewed->ClientId(), "client-1");
  const auto file = ReadProfile();
  EXPECT_NE(file.find(R"("expires_at":")" + Now().AddSeconds(3600).ToIso8601() + "\""), std::string::npos)
      << file;
  EXPECT_NE(file.find("+00:00\""), std::string::npos);
  EXPECT_EQ(ModeOf(ProfileFile()), 0600u);

  const auto request = tlsServer_.Requests().at(0);
  EXPECT_EQ(request.Method, "POST");
  EXPECT_EQ(request.Target, "/oauth/token");
  // The refresh token is form-encoded, so +, / and = become %2B, %2F and %3D.
  EXPECT_EQ(request.Body, "grant_type=refresh_token&client_id=client-1&refresh_token=refresh-old%2B%2F%3D");
  EXPECT_EQ(request.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(request.Header("Authorization").has_value());
}

// An answer without refresh_token keeps the old one. A refusal, a null body or a 307 gives none
// with one warning and leaves the file. A body that is not JSON throws JsonError to the caller and
// logs no warning.
TEST_F(TokenRenewal, IdentityProviderAnswersDecideBetweenRenewedNoneAndAnError) {
  struct Case {
    std::string name;
    ScriptedResponse answer;
    std::optional<std::string> refreshToken;  // saved, when renewed
    bool renewed;
    bool throws;
    std::string warned;  // the reason of the warning; "": none (renewed, or the error reaches the caller)
  } cases[] = {
      {"without a refresh token", ScriptedResponse::Ok(R"({"access_token":"n","expires_in":3600})"),
       "refresh-old+/=", true, false, ""},
      {"refused", ScriptedResponse::WithStatus(400, R"({"error":"invalid_grant"})"), std::nullopt, false,
       false, "status 400"},
      {"null", ScriptedResponse::Ok("null"), std::nullopt, false, false, "the answer holds no token"},
      {"redirected elsewhere", Redirect(307, server_.Url("/oauth/token")), std::nullopt, false, false,
       "status 307"},
      {"not JSON", ScriptedResponse::Ok("<html>"), std::nullopt, false, true, ""},
  };
  // Each case rewrites the same expired file and queues a single answer on the TLS server.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = Json(Auth0Tokens(Now().AddSeconds(-10)));
    WriteProfile(file);
    tlsServer_.Enqueue(c.answer);
    if (c.throws) {
      EXPECT_THROW(Renew(), platform::JsonError);
      EXPECT_EQ(ReadProfile(), file);
      EXPECT_TRUE(TakeWarnings().empty());
      continue;
    }
    const auto result = Renew();
    EXPECT_EQ(TakeWarnings(), c.warned.empty() ? std::vector<std::string>{}
                                               : RenewalFailed("the identity provider", c.warned));
    EXPECT_EQ(result.has_value(), c.renewed);
    if (c.renewed) {
      EXPECT_EQ(ReadProfileTokens().RefreshToken(), c.refreshToken);
    } else {
      EXPECT_EQ(ReadProfile(), file);
    }
  }
  // The 307 pointed at server_, so a count of zero shows the redirect was not followed.
  EXPECT_EQ(server_.RequestCount(), 0u) << "a refresh never follows a redirect";
}

TEST_F(TokenRenewal, AnUnreachableIdentityProviderFailsWithoutTheTokensInTheError) {
  auto values = Auth0Tokens(Now().AddSeconds(-10)).ToValues();
  {
    // The server exists only inside this scope, so the domain gets a port on which no test server
    // listens once the scope ends.
    TestHttpServer closed;
    values.Auth0Domain = "127.0.0.1:" + std::to_string(closed.Port());
  }
  WriteProfile(Json(StoredTokens(values)));
  // A failed connection to the identity provider reaches the caller as HttpTransferError, and its
  // text must not contain either token.
  try {
    Renew();
    ADD_FAILURE() << "renewed";
  } catch (const platform::http::HttpTransferError& error) {
    const std::string text = error.what();
    EXPECT_EQ(text.find("refresh-old"), std::string::npos) << text;
    EXPECT_EQ(text.find("access-old"), std::string::npos) << text;
  }
}

// An answer that expires in 30 s is already inside the renewal margin, so the next call renews
// again; the count of two shows nothing was reused.
TEST_F(TokenRenewal, AnExpiryOfThirtySecondsOrLessIsRenewedAgainAtTheNextCall) {
  server_.SetHandler(
      [](const auto&) { return ScriptedResponse::Ok(R"({"access_token":"short","expires_in":30})"); });
  WriteProfile(Json(Tokens(Now().AddSeconds(-10))));
  EXPECT_EQ(Renew().value().AccessToken(), "short");
  EXPECT_EQ(ReadProfileTokens().ExpiresAt(), Now().AddSeconds(30));
  EXPECT_EQ(Renew().value().AccessToken(), "short");
  EXPECT_EQ(server_.RequestCount(), 2u);
}

// The refresh body carries the expired access token as JSON. Only the access token and the expiry
// change, and the username in the answer is ignored.
TEST_F(TokenRenewal, TheServerRefreshSendsTheExpiredTokenAndKeepsEverythingElse) {
  WriteProfile(Json(Tokens(Now().AddSeconds(-10))));
  server_.Enqueue(
      ScriptedResponse::Ok(R"({"access_token":"new","expires_in":60,"username":"someone-else"})"));
  const auto renewed = Renew();
  ASSERT_TRUE(renewed.has_value());
  auto expected = Tokens(Now().AddSeconds(60)).ToValues();
  expected.AccessToken = std::string("new");
  EXPECT_EQ(renewed->ToValues(), expected);
  EXPECT_EQ(ReadProfileTokens(), *renewed);

  const auto request = server_.Requests().at(0);
  EXPECT_EQ(request.Method, "POST");
  EXPECT_EQ(request.Target, "/auth/refresh");
  EXPECT_EQ(request.Body, R"({"access_token":"access-old"})");
  EXPECT_EQ(request.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(request.Header("Authorization").has_value());
}

// Every failure of the server refresh gives none, keeps the file and logs one warning. The reason
// is checked by prefix because connection errors add text after "no answer: ".
TEST_F(TokenRenewal, EveryFailureOfTheServerRefreshGivesNone) {
  std::uint16_t closedPort = 0;
  {
    TestHttpServer closed;
    closedPort = closed.Port();
  }
  struct Case {
    std::string name;
    std::optional<ScriptedResponse> answer;
    std::string baseUrl;
    std::string reason;  // how the warning begins its reason
  } cases[] = {
      {"refused", ScriptedResponse::WithStatus(401), server_.BaseUrl(), "status 401"},
      {"server error", ScriptedResponse::WithStatus(500, R"({"access_token":"access-old"})"),
       server_.BaseUrl(), "status 500"},
      {"null", ScriptedResponse::Ok("null"), server_.BaseUrl(), "the answer holds no token"},
      {"not JSON", ScriptedResponse::Ok("nope"), server_.BaseUrl(), "the answer is not a token"},
      {"not a token, quoting the old one", ScriptedResponse::Ok(R"({"access_token":"access-old"}x)"),
       server_.BaseUrl(), "the answer is not a token"},
      {"connection dropped", ScriptedResponse::Failing(ScriptedResponse::Fault::CloseBeforeResponse),
       server_.BaseUrl(), "no answer: "},
      {"redirected", Redirect(308, tlsServer_.Url("/auth/refresh")), server_.BaseUrl(), "status 308"},
      {"unreachable", std::nullopt, "http://127.0.0.1:" + std::to_string(closedPort), "no answer: "},
      {"unusable URL", std::nullopt, "", "no answer: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = Json(Tokens(Now().AddSeconds(-10)));
    WriteProfile(file);
    // Each case sets its own base URL; the empty one gives a request that cannot be sent.
    UseServerUrl(c.baseUrl);
    // Every request gets the answer: the client tries a dropped connection again.
    if (c.answer) server_.SetHandler([answer = *c.answer](const auto&) { return answer; });
    EXPECT_FALSE(Renew().has_value());
    EXPECT_EQ(ReadProfile(), file);
    const auto warnings = TakeWarnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Renewing the sign-in through the server failed (" + c.reason))
        << warnings[0];
  }
  // The 308 pointed at the TLS server, which must receive nothing.
  EXPECT_EQ(tlsServer_.RequestCount(), 0u);
}

// MORVANTEL_URL is used only while AppConfig has no resolution; once a URL is resolved, the
// environment's server gets no further request.
TEST_F(TokenRenewal, TheServerRefreshFallsBackToMorvantelUrlOnlyWithoutAResolvedUrl) {
  AppConfig::ResetForTests();
  WriteProfile(Json(Tokens(Now().AddSeconds(-10))));
  TestHttpServer fromEnvironment;
  fromEnvironment.SetHandler([](const auto&) { return ScriptedResponse::Ok(R"({"access_token":"env"})"); });
  serverUrlEnv_.Set(fromEnvironment.BaseUrl());
  EXPECT_EQ(Renew().value().AccessToken(), "env");
  EXPECT_EQ(fromEnvironment.RequestCount(), 1u);

  WriteProfile(Json(Tokens(Now().AddSeconds(-10))));
  UseServerUrl(server_.BaseUrl());
  server_.Enqueue(ScriptedResponse::Ok(R"({"access_token":"resolved"})"));
  EXPECT_EQ(Renew().value().AccessToken(), "resolved");
  EXPECT_EQ(fromEnvironment.RequestCount(), 1u);
}

// Renewing tokens from the old single tokens.json writes the profile file, removes the old file,
// and leaves the tokens folder at 0700 and the file at 0600.
TEST_F(TokenRenewal, TokensFromTheOlderFileAreRenewedIntoTheProfileFile) {
  WriteLegacy(Json(Tokens(Now().AddSeconds(-10))));
  server_.Enqueue(ScriptedResponse::Ok(R"({"access_token":"new","expires_in":3600})"));
  EXPECT_EQ(Renew().value().AccessToken(), "new");
  EXPECT_EQ(ReadProfileTokens().AccessToken(), "new");
  EXPECT_FALSE(std::filesystem::exists(LegacyFile()));
  EXPECT_EQ(ModeOf(ConfigDir() / "tokens"), 0700u);
  EXPECT_EQ(ModeOf(ProfileFile()), 0600u);
}

// The target file is fixed when the tokens are read. The handler switches the active profile
// mid-request, yet the answer lands in first.json and second.json stays unchanged.
TEST_F(TokenRenewal, RenewedTokensGoToTheProfileTheyWereLoadedFor) {
  WriteConfig(R"({"version":2,"active_profile":"first","profiles":{}})");
  WriteProfile(Json(Tokens(Now().AddSeconds(-10))), "first");
  const auto secondFile = Json(Tokens(Now().AddSeconds(3600), std::string("second")));
  WriteProfile(secondFile, "second");
  // The tool switches the active profile while the renewal waits for its answer.
  server_.SetHandler([this](const auto&) {
    WriteConfig(R"({"version":2,"active_profile":"second","profiles":{}})");
    return ScriptedResponse::Ok(R"({"access_token":"renewed-first","expires_in":3600})");
  });
  EXPECT_EQ(Renew().value().AccessToken(), "renewed-first");
  EXPECT_EQ(ReadProfileTokens("first").AccessToken(), "renewed-first");
  EXPECT_EQ(ReadProfile("second"), secondFile);
}

// Ten callers wait on one renewal: six on io_ and four on a second thread. The first answer is
// delayed 300 ms and any later request would get "twice", so one request and "once" for everyone
// show they shared a single renewal.
TEST_F(TokenRenewal, ConcurrentCallersShareOneRenewal) {
  WriteProfile(Json(Tokens(Now().AddSeconds(-10))));
  server_.Enqueue(Delayed(R"({"access_token":"once","expires_in":3600})", 300ms));
  server_.SetHandler(
      [](const auto&) { return ScriptedResponse::Ok(R"({"access_token":"twice","expires_in":3600})"); });

  constexpr int kLoopCallers = 6;
  constexpr int kOtherThreadCallers = 4;
  std::vector<std::string> results;
  std::atomic<int> otherDone = 0;
  std::vector<std::string> otherResults(kOtherThreadCallers);
  // Callers on a second loop and thread reach the store's executor too.
  asio::io_context otherIo;
  for (int i = 0; i < kOtherThreadCallers; ++i) {
    asio::co_spawn(
        otherIo,
        [&, i]() -> asio::awaitable<void> {
          auto tokens = co_await store_.GetValidTokensAsync();
          otherResults[i] = tokens ? tokens->AccessToken().value_or("") : "none";
          ++otherDone;
        },
        asio::detached);
  }
  // otherIo.run returns once its four detached callers finish, which lets the join below complete.
  std::thread other([&] { otherIo.run(); });
  auto callers = [&]() -> asio::awaitable<void> {
    std::vector<std::string>* out = &results;
    for (int i = 0; i < kLoopCallers; ++i) {
      asio::co_spawn(
          io_,
          [this, out]() -> asio::awaitable<void> {
            auto tokens = co_await store_.GetValidTokensAsync();
            out->push_back(tokens ? tokens->AccessToken().value_or("") : "none");
          },
          asio::detached);
    }
    // Polls until all ten callers have a result. results is touched only on io_'s thread, and
    // otherDone is atomic because the other thread writes it.
    while (results.size() < kLoopCallers || otherDone < kOtherThreadCallers)
      co_await platform::DelayAsync(5ms);
  };
  Run(callers());
  other.join();

  EXPECT_EQ(server_.RequestCount(), 1u);
  results.insert(results.end(), otherResults.begin(), otherResults.end());
  for (const auto& result : results) EXPECT_EQ(result, "once");
  EXPECT_EQ(ReadProfileTokens().AccessToken(), "once");
}

// Cancelling one waiter ends only that waiter, with OperationCanceledError. The renewal goes on,
// the other waiter gets its result, and the file is saved.
TEST_F(TokenRenewal, ACancelledCallerLeavesTheRenewalToTheOtherWaiters) {
  WriteProfile(Json(Tokens(Now().AddSeconds(-10))));
  server_.Enqueue(Delayed(R"({"access_token":"once","expires_in":3600})", 300ms));
  platform::StopSource giveUp;
  std::exception_ptr firstError;
  std::string second;
  bool firstDone = false;
  bool secondDone = false;
  // The first caller starts the renewal, then gives up waiting while it runs.
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        firstError = co_await morvantel::testing::FailureOf(
            platform::WithCancellation(store_.GetValidTokensAsync(), giveUp.Token()));
        firstDone = true;
      },
      asio::detached);
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto tokens = co_await store_.GetValidTokensAsync();
        second = tokens ? tokens->AccessToken().value_or("") : "none";
        secondDone = true;
      },
      asio::detached);
  // Waits until the request reaches the server, so the stop lands while the renewal is in flight.
  Run([&]() -> asio::awaitable<void> {
    while (server_.RequestCount() == 0) co_await platform::DelayAsync(1ms);
    giveUp.RequestStop();
    while (!firstDone || !secondDone) co_await platform::DelayAsync(1ms);
  }());
  EXPECT_TRUE(morvantel::testing::Holds<platform::OperationCanceledError>(firstError));
  EXPECT_EQ(second, "once");
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(ReadProfileTokens().AccessToken(), "once") << "the renewal saved what it got";
}

// The answer stalls partway through its body, so CloseAsync finds the renewal mid-transfer. The
// waiter is cancelled, the file stays as it was, and a later call throws instead of sending a
// request.
TEST_F(TokenRenewal, CloseCancelsTheRenewalInFlightAndRenewsNoMore) {
  WriteProfile(Json(Tokens(Now().AddSeconds(-10))));
  const std::string before = ReadProfile();
  server_.Enqueue(ScriptedResponse::Failing(ScriptedResponse::Fault::StallMidBody, 5,
                                            R"({"access_token":"late","expires_in":3600})"));
  std::exception_ptr waiterError;
  bool waiterDone = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        waiterError = co_await morvantel::testing::FailureOf(store_.GetValidTokensAsync());
        waiterDone = true;
      },
      asio::detached);
  Run([&]() -> asio::awaitable<void> {
    while (server_.StalledResponses() == 0) co_await platform::DelayAsync(1ms);
    co_await store_.CloseAsync();
    while (!waiterDone) co_await platform::DelayAsync(1ms);
  }());
  EXPECT_TRUE(morvantel::testing::Holds<platform::OperationCanceledError>(waiterError));
  EXPECT_EQ(ReadProfile(), before);
  EXPECT_THROW(Renew(), platform::OperationCanceledError) << "a closed store starts no renewal";
  EXPECT_EQ(server_.RequestCount(), 1u);
}

}  // namespace
}  // namespace morvantel::core::testing
