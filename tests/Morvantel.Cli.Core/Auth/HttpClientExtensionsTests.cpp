/*
 * Checks the rules of HttpClientExtensions without relying on timing: which URLs are accepted,
 * which failures are retried, and how long it waits between attempts. RetryRule records every wait
 * the extensions ask for and advances the manual clock by it instead of sleeping. FailingWith
 * builds request factories that count attempts and throw a chosen error, so SendWithRetryAsync
 * runs without a server. Only the real-first-wait test builds the extensions without these hooks.
 */
#include "Morvantel.Cli.Core/Auth/HttpClientExtensions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "AuthFixture.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Http/HttpTransferError.h"

namespace morvantel::core::testing {
namespace {

using namespace std::chrono_literals;
using platform::CancellationToken;
using platform::http::HttpErrorKind;
using platform::http::HttpResponse;
using platform::http::HttpTransferError;

// Carries the exit code out of the ExitProcess hook as an exception.
struct ProcessExit {
  int code;
};

TEST(HttpClientExtensionsUrls, OnlyAbsoluteHttpAndHttpsUrlsWithAHostAreAcceptable) {
  struct Case {
    std::optional<std::string> url;
    bool acceptable;
  } cases[] = {
      {"https://h", true},
      {"HTTP://h:8080/x", true},
      {"http://127.0.0.1:5108", true},
      {std::nullopt, false},
      {"", false},
      {"h:5108", false},
      {"/relative", false},
      {"file:///x", false},
      {"ftp://h", false},
      {"http://", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HttpClientExtensions::IsAcceptableUrl(c.url), c.acceptable) << c.url.value_or("(null)");
  }
}

class RetryRule : public AuthFixture {
 protected:
  RetryRule() {
    options_.Clock = &clock_;
    options_.Delay = [this](std::chrono::milliseconds wait,
                            CancellationToken token) -> asio::awaitable<void> {
      token.ThrowIfCancellationRequested();
      waits_.push_back(wait);
      clock_.Advance(wait);
      co_return;
    };
    options_.WriteLine = [this](std::string_view line) { errorLines_.emplace_back(line); };
    options_.ExitProcess = [](int code) { throw ProcessExit{code}; };
  }

  // Builds a new instance from the current options_, so a test can change options_ before calling
  // it.
  HttpClientExtensions Extensions() { return HttpClientExtensions(transport_, store_, options_); }

  // A factory whose every attempt fails at once with `error`.
  template <class Error>
  HttpClientExtensions::RequestFactory FailingWith(Error error) {
    // The co_return makes the lambda a coroutine, so `error` is thrown when the attempt is awaited
    // rather than when the factory is called.
    return [this, error]() -> asio::awaitable<HttpResponse> {
      ++attempts_;
      throw error;
      co_return HttpResponse{};
    };
  }

  HttpClientExtensionsOptions options_;
  std::vector<std::chrono::milliseconds> waits_;
  int attempts_ = 0;
};

// A new wait starts whenever the time already waited is below the window. With 1000 ms, waits of
// 250 and 500 leave 750 ms, so a 1000 ms wait follows, and at 1750 ms the fourth failure ends the
// call. Waits double from 250 ms and stop growing at 4000 ms.
TEST_F(RetryRule, RequestErrorsAreRetriedWithDoublingWaitsWhileTheWindowLasts) {
  using W = std::vector<std::chrono::milliseconds>;
  struct Case {
    std::chrono::milliseconds window;
    int attempts;
    W waits;
  } cases[] = {
      {0ms, 1, {}},
      {200ms, 2, {250ms}},
      {1000ms, 4, {250ms, 500ms, 1000ms}},
      {30'000ms, 12, {250ms, 500ms, 1000ms, 2000ms, 4000ms, 4000ms, 4000ms, 4000ms, 4000ms, 4000ms, 4000ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window.count());
    attempts_ = 0;
    waits_.clear();
    auto extensions = Extensions();
    auto send = FailingWith(HttpTransferError(HttpErrorKind::Connect, "POST http://127.0.0.1:9: refused"));
    EXPECT_THROW(Run(extensions.SendWithRetryAsync(std::move(send), c.window)), HttpTransferError);
    EXPECT_EQ(attempts_, c.attempts);
    EXPECT_EQ(waits_, c.waits);
  }
}

// Timeouts, invalid requests, cancellation and any non-HTTP exception each pass to the caller
// after one attempt and no wait.
TEST_F(RetryRule, EveryOtherFailurePassesOnTheFirstAttempt) {
  auto extensions = Extensions();
  auto check = [&](HttpClientExtensions::RequestFactory send, auto expectedType) {
    attempts_ = 0;
    waits_.clear();
    using Expected = decltype(expectedType);
    // EXPECT_THROW checks only the type, so the object passed as expectedType serves only to name
    // that type.
    EXPECT_THROW(Run(extensions.SendWithRetryAsync(std::move(send), 30s)), Expected);
    EXPECT_EQ(attempts_, 1);
    EXPECT_TRUE(waits_.empty());
  };
  check(FailingWith(HttpTransferError(HttpErrorKind::Timeout, "timed out")),
        HttpTransferError(HttpErrorKind::Timeout, ""));
  check(FailingWith(HttpTransferError(HttpErrorKind::InvalidRequest, "bad")),
        HttpTransferError(HttpErrorKind::Other, ""));
  check(FailingWith(platform::OperationCanceledError()), platform::OperationCanceledError());
  check(FailingWith(std::runtime_error("other")), std::runtime_error(""));

  // A token already cancelled when the request error arrives: that error, at once and without a wait.
  platform::StopSource stop;
  stop.RequestStop();
  attempts_ = 0;
  auto send = FailingWith(HttpTransferError(HttpErrorKind::ConnectionLost, "lost"));
  try {
    Run(extensions.SendWithRetryAsync(std::move(send), 30s, stop.Token()));
    ADD_FAILURE() << "returned";
  } catch (const HttpTransferError& error) {
    EXPECT_EQ(error.Kind(), HttpErrorKind::ConnectionLost);
  }
  EXPECT_EQ(attempts_, 1);
}

// After one refused connection, a 503 is returned and not retried, because the rule asks whether
// an answer came, not what its status was.
TEST_F(RetryRule, AResponseOfAnyStatusEndsTheRetries) {
  auto extensions = Extensions();
  int calls = 0;
  HttpClientExtensions::RequestFactory send = [&]() -> asio::awaitable<HttpResponse> {
    if (++calls == 1) throw HttpTransferError(HttpErrorKind::Connect, "refused");
    HttpResponse response;
    response.StatusCode = 503;
    co_return response;
  };
  const auto response = Run(extensions.SendWithRetryAsync(std::move(send), 30s));
  EXPECT_EQ(response.StatusCode, 503);
  EXPECT_EQ(calls, 2);
}

TEST_F(RetryRule, TheRealFirstWaitIsAQuarterOfASecond) {
  // With the real clock and delay, a 100 ms window allows exactly one wait: a wait far shorter than 250 ms
  // would let more attempts start inside the window.
  HttpClientExtensions extensions(transport_, store_);
  auto send = FailingWith(HttpTransferError(HttpErrorKind::Connect, "refused"));
  EXPECT_THROW(Run(extensions.SendWithRetryAsync(std::move(send), 100ms)), HttpTransferError);
  EXPECT_EQ(attempts_, 2);
}

// Every URL without an http or https scheme prints the same hint and exits with code 2 before any
// request. Post and discovery check their URL the same way.
TEST_F(RetryRule, AUrlWithoutAnHttpSchemeEndsTheProcessBeforeAnyRequest) {
  auto extensions = Extensions();
  platform::http::HttpClient client(transport_);
  const std::string urls[] = {"localhost:5108/api", "", "file:///etc/passwd"};
  for (const auto& url : urls) {
    errorLines_.clear();
    try {
      Run(extensions.GetWithRetryAsync(client, url));
      ADD_FAILURE() << "returned";
    } catch (const ProcessExit& exit) {
      EXPECT_EQ(exit.code, 2);
    }
    EXPECT_EQ(errorLines_,
              std::vector<std::string>{
                  "server_url is missing a scheme. Run: morvantel config set server_url https://<host>"});
  }
  EXPECT_THROW(Run(extensions.PostWithRetryAsync(client, "x", platform::http::HttpContent::Json("{}"))),
               ProcessExit);
  EXPECT_THROW(Run(extensions.DiscoverProviderAsync("x")), ProcessExit);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace morvantel::core::testing
