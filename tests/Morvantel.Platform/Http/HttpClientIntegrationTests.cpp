/*
 * Runs HttpClient against a local TestHttpServer that records every request and answers from a
 * queue of ScriptedResponses or from a handler. The fixture owns one io_context, the server, a
 * transport and a client built on that transport. Run drives a coroutine to completion with
 * BlockOn, so each test reads as plain sequential calls. The tests cover header merging, the exact
 * request target, bodies and their content types, sending the same request again after a dropped
 * connection, redirect rules across origins and schemes, and exchanges running without holding up
 * the event loop.
 */
#include "Morvantel.Platform/Http/HttpClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Support/TestCertificates.h"
#include "Support/TestHttpServer.h"

namespace morvantel::platform::http {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing::ScriptedResponse;
using testing::TestCertificates;
using testing::TestHttpServer;

class HttpClientTest : public ::testing::Test {
 protected:
  // Blocks the test thread on io_ until the coroutine finishes, returning its value or letting its
  // exception out.
  template <class T>
  T Run(asio::awaitable<T> task) {
    return BlockOn(io_, std::move(task));
  }
  HttpResponse Send(HttpRequest request) { return Run(client_.SendAsync(std::move(request))); }

  asio::io_context io_;
  TestHttpServer server_;
  // client_ is initialized from transport_, and members are initialized in declaration order, so
  // transport_ must stay declared above client_.
  HttpTransport transport_;
  HttpClient client_{transport_};
};

TEST_F(HttpClientTest, SendsTheDefaultHeadersThenItsOwnAndTheBearerToken) {
  client_.SetBearerToken("tok-abc");
  client_.DefaultHeaders().Add("X-Default", "from-client");
  client_.DefaultHeaders().Add("X-Replaced", "from-client");
  // The URL goes out as given, characters a strict parser would refuse included.
  auto request = HttpRequest::Get(server_.Url("/api/agent-runs/a|b{c}/events?y=1"));
  // Names compare without regard to case: this "x-replaced" replaces the client default, and
  // exactly one such header goes out, as checked below.
  request.Headers.Add("x-replaced", "from-request");
  request.Headers.Add("X-Own", "own");
  EXPECT_EQ(Send(request).StatusCode, 200);

  // After this call the next request carries no Authorization header.
  client_.ClearAuthorization();
  EXPECT_EQ(Run(client_.GetAsync(server_.Url("/anonymous"))).StatusCode, 200);
  // A token holding CR LF would add a header line of its own, so it is refused with
  // invalid_argument.
  EXPECT_THROW(client_.SetBearerToken("a\r\nX-Injected: 1"), std::invalid_argument);

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& first = requests[0];
  EXPECT_EQ(first.Method, "GET");
  EXPECT_EQ(first.Target, "/api/agent-runs/a|b{c}/events?y=1");
  EXPECT_EQ(first.Header("Authorization"), "Bearer tok-abc");
  EXPECT_EQ(first.Header("X-Default"), "from-client");
  EXPECT_EQ(first.Header("X-Replaced"), "from-request");
  EXPECT_EQ(std::count_if(first.Headers.begin(), first.Headers.end(),
                          [](const auto& h) { return h.first == "X-Replaced" || h.first == "x-replaced"; }),
            1);
  EXPECT_EQ(first.Header("X-Own"), "own");
  // A GET without content sends no Content-Type.
  EXPECT_FALSE(first.Header("Content-Type").has_value());
  EXPECT_FALSE(requests[1].Header("Authorization").has_value());
}

TEST_F(HttpClientTest, DotSegmentsOfThePathAreSentAsWrittenNotResolved) {
  // Resolving them would move an authenticated request to another resource of the server.
  client_.SetBearerToken("tok-abc");
  // The target must reach the server with "../" still in it, as the checks below show.
  EXPECT_EQ(Run(client_.GetAsync(server_.Url("/api/sessions/../eval-context"))).StatusCode, 200);
  EXPECT_EQ(
      Run(client_.PostAsync(server_.Url("/api/sessions/./x/../evals"), HttpContent::Json("{}"))).StatusCode,
      200);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Target, "/api/sessions/../eval-context");
  EXPECT_EQ(requests[1].Target, "/api/sessions/./x/../evals");
}

TEST_F(HttpClientTest, PostsJsonFormAndEmptyBodiesWithTheirContentTypesAndNoExpect) {
  // A 2 MiB body; the loop below checks that even this one goes out without an Expect header.
  const std::string big(2 * 1024 * 1024, 'b');
  struct Case {
    std::optional<HttpContent> content;
    std::optional<std::string> contentType;
    std::string body;
  } cases[] = {
      {HttpContent::Json(R"({"access_token":"expired"})"), "application/json; charset=utf-8",
       R"({"access_token":"expired"})"},
      {HttpContent::Form({{"grant_type", "refresh_token"}, {"client_id", "c i"}, {"refresh_token", "r+/="}}),
       "application/x-www-form-urlencoded",
       "grant_type=refresh_token&client_id=c%20i&refresh_token=r%2B%2F%3D"},
      {std::nullopt, std::nullopt, ""},
      {HttpContent::Bytes(big, "application/octet-stream"), "application/octet-stream", big},
  };
  for (const auto& c : cases) {
    // A request with no content must still send Content-Length 0 and no Content-Type.
    HttpRequest request{HttpMethod::Post, server_.Url("/post"), {}, c.content, {}};
    EXPECT_EQ(Send(request).StatusCode, 200);
  }
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].Method, "POST");
    EXPECT_EQ(requests[i].Header("Content-Type"), cases[i].contentType) << i;
    EXPECT_EQ(requests[i].Header("Content-Length"), std::to_string(cases[i].body.size())) << i;
    EXPECT_TRUE(requests[i].Body == cases[i].body) << i;
    EXPECT_FALSE(requests[i].Header("Expect").has_value()) << i;
  }
  // A GET carrying content is refused before anything is sent.
  EXPECT_THROW(Send(HttpRequest{HttpMethod::Get, server_.Url("/"), {}, HttpContent::Json("{}"), {}}),
               std::invalid_argument);
}

TEST_F(HttpClientTest, ARequestSentAgainCarriesTheSameBytes) {
  const std::string bytes("binary\0body \xFF with a NUL", 25);
  // The first queued answer closes the connection before responding, which must come out as a
  // retryable HttpTransferError.
  server_.Enqueue(ScriptedResponse::Failing(ScriptedResponse::Fault::CloseBeforeResponse));
  server_.Enqueue(ScriptedResponse::Ok("accepted"));
  auto request = HttpRequest::Post(server_.Url("/api/agent-runs/a1/events"),
                                   HttpContent::Bytes(bytes, "application/octet-stream"));
  try {
    Send(request);
    ADD_FAILURE() << "the dropped attempt did not fail";
  } catch (const HttpTransferError& error) {
    EXPECT_TRUE(error.IsRetryable()) << error.what();
  }
  // The same request object, sent again, must carry identical bytes, NUL included. The first
  // attempt must not have used up the content.
  EXPECT_EQ(Send(request).Body, "accepted");
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& recorded : requests) EXPECT_TRUE(recorded.Body == bytes);
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAskedAndOnlySafely) {
  TestHttpServer other;
  client_.SetBearerToken("tok-redirect");
  auto redirect = [](int status, std::string location) {
    auto response = ScriptedResponse::WithStatus(status);
    response.Headers = {{"Location", std::move(location)}};
    return response;
  };
  auto form = HttpContent::Form({{"refresh_token", "rt"}});
  auto follow = [](HttpRequest request) {
    request.Redirects = RedirectPolicy::FollowSafely;
    return request;
  };

  // Not asked: the 3xx comes back.
  server_.Enqueue(redirect(302, "/next"));
  // Without FollowSafely, the 3xx itself is the result and only one request reaches the server.
  EXPECT_EQ(Send(HttpRequest::Get(server_.Url("/start"))).StatusCode, 302);
  EXPECT_EQ(server_.RequestCount(), 1u);

  // Same origin: 302 turns a POST into a GET without a body, 307 keeps both; the token travels on.
  server_.Enqueue(redirect(302, "/landing"));
  server_.Enqueue(ScriptedResponse::Ok("landed"));
  EXPECT_EQ(Send(follow(HttpRequest::Post(server_.Url("/a"), form))).Body, "landed");
  server_.Enqueue(redirect(307, server_.Url("/again")));
  server_.Enqueue(ScriptedResponse::Ok("kept"));
  EXPECT_EQ(Send(follow(HttpRequest::Post(server_.Url("/b"), form))).Body, "kept");
  auto seen = server_.Requests();
  // Recorded in order: "/start", "/a", "/landing", "/b", then "/again".
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[2].Method, "GET");
  EXPECT_EQ(seen[2].Target, "/landing");
  EXPECT_EQ(seen[2].Body, "");
  EXPECT_FALSE(seen[2].Header("Content-Type").has_value());
  EXPECT_EQ(seen[4].Method, "POST");
  EXPECT_EQ(seen[4].Body, "refresh_token=rt");
  EXPECT_EQ(seen[4].Header("Authorization"), "Bearer tok-redirect");

  // Another origin: a GET goes on without the token; a body never goes there.
  server_.Enqueue(redirect(302, other.Url("/elsewhere")));
  other.Enqueue(ScriptedResponse::Ok("there"));
  // A GET is followed to the other origin, but the token stays behind.
  EXPECT_EQ(Send(follow(HttpRequest::Get(server_.Url("/c")))).Body, "there");
  ASSERT_EQ(other.RequestCount(), 1u);
  EXPECT_FALSE(other.Requests()[0].Header("Authorization").has_value());
  server_.Enqueue(redirect(307, other.Url("/steal")));
  // A 307 keeps the POST and its body, so it is not followed to another origin and the 307 comes
  // back.
  EXPECT_EQ(Send(follow(HttpRequest::Post(server_.Url("/d"), form))).StatusCode, 307);
  EXPECT_EQ(other.RequestCount(), 1u);
  // One that reads as this server to one URL parser and as the other server to another: not followed.
  const auto authority = [](const TestHttpServer& server) {
    return "127.0.0.1:" + std::to_string(server.Port());
  };
  // The location has two '@' in its authority, so parsers disagree on its host. The client must
  // return the 302 rather than guess.
  server_.Enqueue(redirect(302, "http://x@" + authority(server_) + "@" + authority(other) + "/steal"));
  EXPECT_EQ(Send(follow(HttpRequest::Get(server_.Url("/e")))).StatusCode, 302);
  EXPECT_EQ(other.RequestCount(), 1u);
  // back() is still the earlier "/elsewhere" request, and no new one arrived.
  EXPECT_FALSE(other.Requests().back().Header("Authorization").has_value());

  // A redirect loop ends with the last 3xx after 20 redirects.
  server_.SetHandler([&](const auto&) { return redirect(302, "/loop"); });
  auto before = server_.RequestCount();
  EXPECT_EQ(Send(follow(HttpRequest::Get(server_.Url("/loop")))).StatusCode, 302);
  // 21 is the first request plus 20 followed redirects; the answer to the last one is returned as
  // is.
  EXPECT_EQ(server_.RequestCount() - before, 21u);
}

TEST_F(HttpClientTest, ARedirectFromHttpsNeverLeadsToHttp) {
  TestCertificates certificates;
  // A TLS server using the test certificates; the transport trusts their CA through ExtraCaFile.
  TestHttpServer secure({certificates.CertificateFile(), certificates.KeyFile()});
  HttpTransport transport({.ExtraCaFile = certificates.CaFile()});
  HttpClient client(transport);
  auto downgrade = ScriptedResponse::WithStatus(301);
  downgrade.Headers = {{"Location", server_.Url("/plain")}};
  secure.Enqueue(downgrade);
  auto request = HttpRequest::Get(secure.Url("/start"));
  request.Redirects = RedirectPolicy::FollowSafely;
  // The 301 points from https to plain http, so it is returned unfollowed and the plain server
  // sees no request.
  EXPECT_EQ(Run(client.SendAsync(request)).StatusCode, 301);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(HttpClientTest, TheLoopKeepsRunningWhileExchangesAreInFlight) {
  server_.SetHandler([](const auto& request) {
    auto response = ScriptedResponse::Ok(request.Target);
    // Every response is held back for 300 ms.
    response.Delay = 300ms;
    return response;
  });
  std::vector<std::string> finished;
  Run([&]() -> asio::awaitable<void> {
    auto get = [&](std::string target) -> asio::awaitable<void> {
      auto response = co_await client_.GetAsync(server_.Url(target));
      finished.push_back(response.Body);
    };
    auto tick = [&]() -> asio::awaitable<void> {
      co_await DelayAsync(1ms);
      finished.push_back("tick");
    };
    // The && operator runs all five coroutines at once and waits for each of them to finish.
    co_await (get("/1") && get("/2") && get("/3") && get("/4") && tick());
  }());
  ASSERT_EQ(finished.size(), 5u);
  // The 1 ms tick must finish before any 300 ms response. If a transfer blocked the loop, a body
  // would be first.
  EXPECT_EQ(finished.front(), "tick") << "a transfer held the loop";
  std::sort(finished.begin() + 1, finished.end());
  EXPECT_EQ(std::vector<std::string>(finished.begin() + 1, finished.end()),
            (std::vector<std::string>{"/1", "/2", "/3", "/4"}));
}

}  // namespace
}  // namespace morvantel::platform::http
