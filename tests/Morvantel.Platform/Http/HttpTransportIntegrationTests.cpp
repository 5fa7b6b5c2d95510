#include "Morvantel.Platform/Http/HttpTransport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Http/HttpClient.h"
#include "Support/SilentPort.h"
#include "Support/TempDir.h"
#include "Support/TestCertificates.h"
#include "Support/TestHttpServer.h"

namespace morvantel::platform::http {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using testing::TempDir;
using testing::TestCertificates;
using testing::TestHttpServer;
using Fault = ScriptedResponse::Fault;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HttpTransportTest : public ::testing::Test {
 protected:
  template <class T>
  T Run(asio::awaitable<T> task) {
    return BlockOn(io_, std::move(task));
  }

  HttpResponse Get(HttpClient& client, std::string url, CancellationToken token = {}) {
    return Run(client.GetAsync(std::move(url), token));
  }

  // The error of a request that must fail with HttpTransferError.
  HttpTransferError Failure(HttpClient& client, HttpRequest request) {
    try {
      Run(client.SendAsync(std::move(request)));
    } catch (const HttpTransferError& error) {
      return error;
    }
    ADD_FAILURE() << "the request did not fail with HttpTransferError";
    return HttpTransferError(HttpErrorKind::Other, "none");
  }

  asio::io_context io_;
};

TEST_F(HttpTransportTest, EveryClientReusesTheTransportsConnection) {
  TestHttpServer server;
  HttpTransport transport;
  HttpClient first(transport);
  HttpClient second(transport);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Get(first, server.Url("/a")).StatusCode, 200);
    EXPECT_EQ(Get(second, server.Url("/b")).StatusCode, 200);
  }
  EXPECT_EQ(server.AcceptedConnections(), 1u);
  for (const auto& request : server.Requests()) EXPECT_EQ(request.Connection, 1u);

  // A kept connection that the server ends without an answer is replaced once, on a new connection.
  server.Enqueue(ScriptedResponse::Failing(Fault::CloseBeforeResponse));
  server.Enqueue(ScriptedResponse::Ok("again"));
  EXPECT_EQ(Get(first, server.Url("/c")).Body, "again");
  EXPECT_EQ(server.AcceptedConnections(), 2u);
  EXPECT_EQ(server.Requests().back().Connection, 2u);
}

// The request line and Host header come from the URL as written; a URL the transport cannot send as it
// stands is refused before anything goes out.
TEST_F(HttpTransportTest, TheUrlGivesTheRequestTargetAndHostAndAMalformedOneIsRefused) {
  TestHttpServer server;
  HttpTransport transport;
  HttpClient client(transport);
  const std::string authority = "127.0.0.1:" + std::to_string(server.Port());
  struct Sent {
    std::string url;
    std::string target;
  } sent[] = {
      {"http://" + authority + "/a/b?x=1&y=%2F#fragment", "/a/b?x=1&y=%2F"},
      {"http://" + authority + "?only=query", "/?only=query"},
      {"http://" + authority, "/"},
      {"HTTP://user:pass@" + authority + "/u", "/u"},
  };
  for (const auto& c : sent) {
    EXPECT_EQ(Get(client, c.url).StatusCode, 200) << c.url;
    const auto request = server.Requests().back();
    EXPECT_EQ(request.Target, c.target) << c.url;
    EXPECT_EQ(request.Header("Host"), authority) << c.url;
    EXPECT_EQ(request.Header("Authorization"), std::nullopt) << c.url;
  }
  const std::string malformed[] = {
      "http://127.0.0.1:99999/p", "http://127.0.0.1:8x/p", "http://[::1/p", "http:///p",
      "http://exa\\mple/p",       "http://127.0.0.1/a\tb",
  };
  for (const auto& url : malformed) {
    auto error = Failure(client, HttpRequest::Get(url));
    EXPECT_EQ(error.Kind(), HttpErrorKind::InvalidRequest) << url << ": " << error.what();
  }
  EXPECT_EQ(server.RequestCount(), std::size(sent));
}

TEST_F(HttpTransportTest, StatusesComeBackAsResponsesWithTheirHeadersAndBody) {
  TestHttpServer server;
  HttpTransport transport;
  HttpClient client(transport);
  struct Case {
    int status;
    std::string body;
    bool chunked;
  } cases[] = {{200, "hello", false}, {200, "a chunked body of some length", true},
               {204, "", false},      {404, "not here", false},
               {500, "broken", true}, {503, "busy", false}};
  for (const auto& c : cases) {
    auto scripted = ScriptedResponse::WithStatus(c.status, c.body);
    scripted.Headers = {{"X-Trace", "t-1"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}};
    scripted.Chunked = c.chunked;
    server.Enqueue(scripted);
    auto response = Get(client, server.Url("/status"));
    EXPECT_EQ(response.StatusCode, c.status);
    EXPECT_EQ(response.IsSuccessStatusCode(), c.status / 100 == 2);
    EXPECT_EQ(response.Body, c.body) << c.status;
    EXPECT_EQ(response.Headers.Get("x-trace"), "t-1");
    EXPECT_EQ(response.Headers.GetAll("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_FALSE(response.BodyWrittenToFile);
  }
}

TEST_F(HttpTransportTest, TransportFailuresCarryAKindTheRetryRuleCanBranchOn) {
  std::uint16_t closedPort = 0;
  {
    TestHttpServer gone;
    closedPort = gone.Port();
  }
  auto garbage = ScriptedResponse::Ok();
  garbage.Raw = "SSH-2.0-not-http\r\n\r\n";
  auto chunkedCut = ScriptedResponse::Failing(Fault::CloseMidBody, 6, "0123456789abcdef");
  chunkedCut.Chunked = true;
  struct Case {
    const char* name;
    std::optional<ScriptedResponse> answer;  // none: the URL below is used as it is
    std::string url;
    HttpErrorKind kind;
  } cases[] = {
      {"closed before the answer", ScriptedResponse::Failing(Fault::CloseBeforeResponse), "",
       HttpErrorKind::ConnectionLost},
      {"reset before the answer", ScriptedResponse::Failing(Fault::ResetBeforeResponse), "",
       HttpErrorKind::ConnectionLost},
      {"closed mid-body", ScriptedResponse::Failing(Fault::CloseMidBody, 5, "0123456789abcdef"), "",
       HttpErrorKind::ConnectionLost},
      {"closed mid-chunk", chunkedCut, "", HttpErrorKind::ConnectionLost},
      {"not HTTP", garbage, "", HttpErrorKind::Protocol},
      {"nothing listening", std::nullopt,
       "http://127.0.0.1:" + std::to_string(closedPort) + "/s3cr3t-path?access_token=tok-in-query",
       HttpErrorKind::Connect},
      {"unknown host", std::nullopt, "http://no-such-host.invalid/s3cr3t-path",
       HttpErrorKind::NameResolution},
      {"other scheme", std::nullopt, "ftp://127.0.0.1/s3cr3t-path", HttpErrorKind::InvalidRequest},
      {"malformed", std::nullopt, "http://exa mple/s3cr3t-path", HttpErrorKind::InvalidRequest},
  };
  for (const auto& c : cases) {
    TestHttpServer server;
    HttpTransport transport;  // fresh: no kept connection, so nothing is sent again
    HttpClient client(transport);
    if (c.answer) server.Enqueue(*c.answer);
    auto url = c.answer ? server.Url("/s3cr3t-path?access_token=tok-in-query") : c.url;
    auto error = Failure(client, HttpRequest::Get(url));
    EXPECT_EQ(error.Kind(), c.kind) << c.name << ": " << error.what();
    bool retryable = c.kind != HttpErrorKind::InvalidRequest;
    EXPECT_EQ(error.IsRetryable(), retryable) << c.name;
    std::string message = error.what();
    EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
    EXPECT_EQ(message.find("tok-in-query"), std::string::npos) << message;
  }
}

// A server (or anything posing as one) must not make the daemon hold an endless body in memory.
TEST_F(HttpTransportTest, ABodyOverTheRequestsLimitEndsTheExchangeWithItsOwnKind) {
  TestHttpServer server;
  HttpTransport transport;
  HttpClient client(transport);
  struct Case {
    const char* name;
    std::size_t limit;
    std::size_t bodyBytes;
    bool chunked;  // no length announced: the limit holds while the body arrives
    bool fits;
  } cases[] = {
      {"exactly the limit", 1000, 1000, false, true},
      {"one byte over", 1000, 1001, false, false},
      {"chunked, exactly the limit", 1000, 1000, true, true},
      {"chunked, one byte over", 1000, 1001, true, false},
      {"over the default limit", DefaultMaxResponseBodyBytes, DefaultMaxResponseBodyBytes + 1, false, false},
      {"chunked, far over the default limit", DefaultMaxResponseBodyBytes, 2 * DefaultMaxResponseBodyBytes,
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = ScriptedResponse::Ok(std::string(c.bodyBytes, 'b'));
    answer.Chunked = c.chunked;
    answer.ChunkSize = 64 * 1024;
    server.Enqueue(answer);
    auto request = HttpRequest::Get(server.Url("/big"));
    if (c.limit != DefaultMaxResponseBodyBytes) request.MaxResponseBodyBytes = c.limit;
    if (c.fits) {
      EXPECT_EQ(Run(client.SendAsync(std::move(request))).Body.size(), c.bodyBytes);
      continue;
    }
    auto error = Failure(client, std::move(request));
    EXPECT_EQ(error.Kind(), HttpErrorKind::BodyTooLarge) << error.what();
    EXPECT_FALSE(error.IsRetryable());
    EXPECT_NE(std::string(error.what()).find("longer than " + std::to_string(c.limit) + " bytes"),
              std::string::npos)
        << error.what();
  }
  // The transport goes on serving.
  EXPECT_EQ(Get(client, server.Url("/after")).StatusCode, 200);

  // A body that goes to a file is not held in memory, so the limit does not apply to it.
  TempDir dir;
  server.Enqueue(ScriptedResponse::Ok(std::string(5000, 'f')));
  auto download = HttpRequest::Get(server.Url("/file"));
  download.MaxResponseBodyBytes = 10;
  auto response = Run(client.DownloadToFileAsync(std::move(download), dir / "file"));
  EXPECT_EQ(response.FileLength, 5000u);
}

TEST_F(HttpTransportTest, TheRequestTimeOutEndsAHungExchangeAndIsNotRetryable) {
  TestHttpServer server;
  auto hung = ScriptedResponse::Ok("late");
  hung.Delay = 20s;
  server.Enqueue(hung);
  HttpTransport transport({.RequestTimeout = 200ms, .ExtraCaFile = std::nullopt});
  HttpClient client(transport);
  auto error = Failure(client, HttpRequest::Get(server.Url("/hang")));
  EXPECT_EQ(error.Kind(), HttpErrorKind::Timeout) << error.what();
  EXPECT_FALSE(error.IsRetryable());
  EXPECT_EQ(transport.Options().RequestTimeout, 200ms);
  EXPECT_EQ(HttpTransport().Options().RequestTimeout, 100s) << "the standard time-out";
}

// A plain server takes the TLS hello for the start of a request and waits for the rest.
TEST_F(HttpTransportTest, AHandshakeWithoutAnAnswerSaysTheServerMaySpeakPlainHttp) {
  const testing::SilentPort silent;
  HttpTransport transport({.RequestTimeout = 200ms, .ExtraCaFile = std::nullopt});
  HttpClient client(transport);
  auto error = Failure(client, HttpRequest::Get(silent.Url("https") + "/x"));
  EXPECT_EQ(error.Kind(), HttpErrorKind::Timeout) << error.what();
  EXPECT_EQ(std::string(error.what()), "GET " + silent.Url("https") +
                                           " failed: no answer within the request time-out; the server may "
                                           "speak plain http://");
}

TEST_F(HttpTransportTest, ATokenFiredFromAnotherThreadEndsATransferMidBody) {
  TestHttpServer server;
  server.Enqueue(ScriptedResponse::Failing(Fault::StallMidBody, 3, std::string(100000, 'x')));
  HttpTransport transport;
  HttpClient client(transport);
  StopSource stop;
  std::thread canceller([&] {
    if (server.WaitForStalls(1)) stop.RequestStop();
  });
  bool canceled = false;
  Run([&]() -> asio::awaitable<void> {
    auto outcome = co_await ([&]() -> asio::awaitable<void> {
      try {
        co_await client.GetAsync(server.Url("/stall"), stop.Token());
      } catch (const OperationCanceledError&) {
        canceled = true;
      }
    }() || DelayAsync(120s));
    EXPECT_EQ(outcome.index(), 0u) << "hang guard: the cancellation did not end the transfer";
  }());
  canceller.join();
  EXPECT_TRUE(canceled);

  // The transport goes on serving; a token fired before the call sends nothing at all.
  EXPECT_EQ(Get(client, server.Url("/after")).StatusCode, 200);
  StopSource already;
  already.RequestStop();
  EXPECT_THROW(Get(client, server.Url("/never"), already.Token()), OperationCanceledError);
  EXPECT_EQ(server.RequestCount(), 2u);
}

TEST_F(HttpTransportTest, TheAwaitingCoroutinesOwnCancellationEndsATransfer) {
  TestHttpServer server;
  server.Enqueue(ScriptedResponse::Failing(Fault::StallMidBody, 3, std::string(1000, 'x')));
  HttpTransport transport;
  HttpClient client(transport);
  auto stalled = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 12000 && server.StalledResponses() == 0; ++i) co_await DelayAsync(5ms);
  };
  auto winner = Run([&]() -> asio::awaitable<std::size_t> {
    // The stalled GET never ends by itself; losing the race must cancel it.
    auto result = co_await (client.GetAsync(server.Url("/stall")) || stalled());
    co_return result.index();
  }());
  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(Get(client, server.Url("/after")).StatusCode, 200);
  EXPECT_EQ(server.AcceptedConnections(), 2u) << "the cancelled connection is not reused";
}

TEST_F(HttpTransportTest, DestroyingTheTransportEndsTheExchangesStillRunning) {
  TestHttpServer server;
  server.Enqueue(ScriptedResponse::Failing(Fault::StallMidBody, 3, std::string(1000, 'x')));
  auto transport = std::make_unique<HttpTransport>();
  HttpClient client(*transport);
  std::exception_ptr outcome;
  bool done = false;
  asio::co_spawn(io_, client.GetAsync(server.Url("/stall")), [&](std::exception_ptr error, HttpResponse) {
    outcome = error;
    done = true;
  });
  while (server.StalledResponses() == 0) io_.run_for(5ms);
  transport.reset();
  while (!done) io_.run_one();
  ASSERT_TRUE(outcome);
  EXPECT_THROW(std::rethrow_exception(outcome), OperationCanceledError);
}

TEST_F(HttpTransportTest, ASuccessBodyStreamsIntoTheCallersFileAndTheSuggestedNameStaysAName) {
  TestHttpServer server;
  TempDir dir;
  HttpTransport transport;
  HttpClient client(transport);
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i) + "\n";
  auto answer = ScriptedResponse::Ok(content, {{"Content-Disposition", R"(attachment; filename="../../x")"}});
  answer.Chunked = true;
  answer.ChunkSize = 4096;
  server.Enqueue(answer);

  auto target = dir / "download.part";
  auto response = Run(client.DownloadToFileAsync(HttpRequest::Get(server.Url("/api/attachments/1")), target));
  EXPECT_EQ(response.StatusCode, 200);
  EXPECT_TRUE(response.BodyWrittenToFile);
  EXPECT_EQ(response.FileLength, content.size());
  EXPECT_TRUE(response.Body.empty());
  EXPECT_EQ(response.ContentDispositionFileName(), "../../x");
  EXPECT_EQ(ReadFile(target), content);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"download.part"});

  // An empty success body still gives the caller its (empty) file.
  server.Enqueue(ScriptedResponse::Ok());
  auto empty = Run(client.DownloadToFileAsync(HttpRequest::Get(server.Url("/empty")), dir / "empty"));
  EXPECT_TRUE(empty.BodyWrittenToFile);
  EXPECT_TRUE(std::filesystem::exists(dir / "empty"));
  EXPECT_EQ(empty.ContentDispositionFileName(), std::nullopt);
}

TEST_F(HttpTransportTest, ADownloadNeverLeavesAPartialFileNorWritesThroughWhatIsThere) {
  TestHttpServer server;
  TempDir dir;
  HttpTransport transport;
  HttpClient client(transport);
  auto download = [&](const std::filesystem::path& target) {
    return Run(client.DownloadToFileAsync(HttpRequest::Get(server.Url("/file")), target));
  };

  server.Enqueue(ScriptedResponse::WithStatus(404, "no such attachment"));
  auto missing = download(dir / "a");
  EXPECT_EQ(missing.StatusCode, 404);
  EXPECT_FALSE(missing.BodyWrittenToFile);
  EXPECT_EQ(missing.Body, "no such attachment");
  EXPECT_FALSE(std::filesystem::exists(dir / "a")) << "a refused download creates no file";

  server.Enqueue(ScriptedResponse::Failing(Fault::CloseMidBody, 10, std::string(50000, 'y')));
  try {
    download(dir / "b");
    ADD_FAILURE() << "a cut-off body was accepted";
  } catch (const HttpTransferError& error) {
    EXPECT_EQ(error.Kind(), HttpErrorKind::ConnectionLost);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "b")) << "the partial file was left behind";

  auto existing = dir.Write("existing", "keep me");
  auto outside = dir.Write("outside", "not yours");
  std::filesystem::create_symlink(outside, dir / "link");
  for (const auto& target : {existing, dir / "link"}) {
    server.Enqueue(ScriptedResponse::Ok("overwritten"));
    EXPECT_THROW(download(target), IoError) << target;
  }
  EXPECT_EQ(ReadFile(existing), "keep me");
  EXPECT_EQ(ReadFile(outside), "not yours");

  server.Enqueue(ScriptedResponse::Failing(Fault::StallMidBody, 10, std::string(50000, 'z')));
  StopSource stop;
  std::thread canceller([&] {
    if (server.WaitForStalls(1)) stop.RequestStop();
  });
  EXPECT_THROW(
      Run(client.DownloadToFileAsync(HttpRequest::Get(server.Url("/stall")), dir / "c", stop.Token())),
      OperationCanceledError);
  canceller.join();
  EXPECT_FALSE(std::filesystem::exists(dir / "c")) << "a cancelled download left its file";
}

TEST_F(HttpTransportTest, TlsVerifiesThePeerAndTheHostNameAgainstTheAddedCa) {
  TestCertificates trusted;
  TestCertificates stranger;
  TestCertificates otherHost("DNS:elsewhere.test");
  TestHttpServer server({trusted.CertificateFile(), trusted.KeyFile()});
  {
    HttpTransport transport({.ExtraCaFile = trusted.CaFile()});
    HttpClient client(transport);
    server.Enqueue(ScriptedResponse::Ok("secure"));
    EXPECT_EQ(Get(client, server.Url("/tls")).Body, "secure");
    // The scheme in any letter case: the same origin, so the same connection.
    EXPECT_EQ(Get(client, "hTTpS" + server.Url("/tls").substr(5)).StatusCode, 200);
    EXPECT_EQ(server.AcceptedConnections(), 1u) << "TLS connections are reused too";
  }

  TestHttpServer wrongName({otherHost.CertificateFile(), otherHost.KeyFile()});
  // The refusal says why, and for whom.
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> ca;
    const TestHttpServer* target;
    std::string verdict;
  } cases[] = {
      {"system store only", std::nullopt, &server, "unable to get local issuer certificate; "},
      {"another CA", stranger.CaFile(), &server, "unable to get local issuer certificate; "},
      {"certificate for another host", otherHost.CaFile(), &wrongName, "IP address mismatch"},
  };
  for (const auto& c : cases) {
    HttpTransport transport({.ExtraCaFile = c.ca});
    HttpClient client(transport);
    auto error = Failure(client, HttpRequest::Get(c.target->Url("/tls")));
    EXPECT_EQ(error.Kind(), HttpErrorKind::Tls) << c.name << ": " << error.what();
    EXPECT_NE(std::string(error.what()).find("certificate verify failed for '127.0.0.1': " + c.verdict),
              std::string::npos)
        << c.name << ": " << error.what();
  }
  EXPECT_EQ(server.RequestCount(), 2u) << "no request went to an unverified server";
  EXPECT_EQ(wrongName.RequestCount(), 0u);
}

// Points fd 2 at a file for its lifetime.
class StandardErrorCapture {
 public:
  explicit StandardErrorCapture(const std::filesystem::path& file) : file_(file) {
    ::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StandardErrorCapture() { Restore(); }
  std::string Text() {
    Restore();
    return ReadFile(file_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path file_;
  int saved_ = -1;
};

TEST_F(HttpTransportTest, TokensAndBodiesReachNeitherStandardErrorNorErrorMessages) {
  TestHttpServer server;
  TempDir dir;
  const std::string token = "tok-0f1e2d3c4b5a";
  const std::string body = "refresh_token=rt-9a8b7c6d5e";
  StandardErrorCapture capture(dir / "stderr");
  std::string message;
  {
    HttpTransport transport;
    HttpClient client(transport);
    client.SetBearerToken(token);
    server.Enqueue(ScriptedResponse::Ok());
    server.Enqueue(ScriptedResponse::Failing(Fault::CloseBeforeResponse));
    auto post = [&] {
      return Run(client.PostAsync(server.Url("/p"), HttpContent::Bytes(body, "text/plain")));
    };
    EXPECT_EQ(post().StatusCode, 200);
    try {
      post();
    } catch (const HttpTransferError& error) {
      message = error.what();
    }
    HttpTransport strict({.RequestTimeout = 100ms, .ExtraCaFile = std::nullopt});
    HttpClient slow(strict);
    slow.SetBearerToken(token);
    auto hung = ScriptedResponse::Ok();
    hung.Delay = 5s;
    server.Enqueue(hung);
    try {
      Run(slow.PostAsync(server.Url("/p"), HttpContent::Bytes(body, "text/plain")));
    } catch (const HttpTransferError& error) {
      message += error.what();
    }
  }
  auto written = capture.Text();
  EXPECT_FALSE(message.empty());
  for (const auto& secret : {token, body}) {
    EXPECT_EQ(written.find(secret), std::string::npos) << written;
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
  }
  EXPECT_EQ(server.Requests().at(0).Header("Authorization"), "Bearer " + token) << "the token was still sent";
}

}  // namespace
}  // namespace morvantel::platform::http
