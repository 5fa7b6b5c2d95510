#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 (port chosen by the system), plain or TLS, for tests of
// everything that talks HTTP to the server. Each request is read whole and recorded (method, target, headers,
// body, which connection carried it), then answered by the next scripted response, or by the handler once the
// script is used up (200 with an empty body when there is none). A response can be delayed, chunked, cut off
// or stalled midway, replaced by raw bytes, or refused by closing or resetting the connection. Connections
// are kept alive unless a response or the client says otherwise, and every accepted connection is counted, so
// tests can see connection reuse.
//
// It runs on a thread of its own, so a test drives its client on its own loop; every method here is
// thread-safe. The destructor ends everything, stalled responses included.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvantel::testing {

struct RecordedRequest {
  std::string Method;
  std::string Target;                                        // path and query, as sent
  std::vector<std::pair<std::string, std::string>> Headers;  // in the order sent, names as sent
  std::string Body;
  std::size_t Connection = 0;  // 1 for the first accepted connection, 2 for the next, ...

  // The first value of `name` (case-insensitive), or none.
  std::optional<std::string> Header(std::string_view name) const;
};

struct ScriptedResponse {
  enum class Fault {
    None,
    CloseBeforeResponse,  // read the request, then close without writing a byte
    ResetBeforeResponse,  // the same, with a TCP reset
    CloseMidBody,         // write the head and the first `FaultAfterBodyBytes` bytes of the body, then close
    StallMidBody,         // write the head and those bytes, then nothing more until the server ends
  };

  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;  // written as given, after the status line
  std::string Body;
  // Waited after the request has been read, before anything is written.
  std::chrono::milliseconds Delay{0};
  // "Transfer-Encoding: chunked" with chunks of `ChunkSize` bytes, else "Content-Length" (unless given).
  bool Chunked = false;
  std::size_t ChunkSize = 4;
  // "Connection: close", and the connection closes after this response.
  bool CloseAfter = false;
  Fault FaultMode = Fault::None;
  std::size_t FaultAfterBodyBytes = 0;
  // When set: written as they are instead of a response, then the connection closes.
  std::optional<std::string> Raw;
  // When non-zero: a body of this many bytes (a repeating pattern) in place of `Body`, written piece by piece
  // and never held whole, so a test can measure its own client's memory.
  std::size_t GeneratedBodyBytes = 0;

  static ScriptedResponse Ok(std::string body = {},
                             std::vector<std::pair<std::string, std::string>> headers = {});
  static ScriptedResponse WithStatus(int status, std::string body = {});
  static ScriptedResponse Failing(Fault fault, std::size_t afterBodyBytes = 0, std::string body = {});
};

class TestHttpServer {
 public:
  struct TlsFiles {
    std::filesystem::path CertificateFile;  // PEM, the chain the server presents
    std::filesystem::path KeyFile;          // PEM, its private key
  };

  TestHttpServer();                       // plain HTTP
  explicit TestHttpServer(TlsFiles tls);  // HTTPS
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t Port() const;
  // "http://127.0.0.1:<port>" ("https://..." with TLS), without a trailing slash.
  std::string BaseUrl() const;
  // BaseUrl() followed by `target` ("/api/x").
  std::string Url(std::string_view target) const;

  // Scripted responses answer the next requests in order, one each, whatever connection they come on.
  void Enqueue(ScriptedResponse response);
  // Answers the requests that find the script used up. Runs on the server's thread.
  void SetHandler(std::function<ScriptedResponse(const RecordedRequest&)> handler);
  // While set, each new connection is counted and closed at once, before anything is read (or any TLS).
  void SetCloseOnAccept(bool close);

  std::vector<RecordedRequest> Requests() const;
  std::size_t RequestCount() const;
  std::size_t AcceptedConnections() const;
  // Responses that reached their StallMidBody point.
  std::size_t StalledResponses() const;

  // Block until that many requests were recorded (or responses stalled); false when `guard` passes first.
  // The guard only keeps a broken test from hanging.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds guard = std::chrono::seconds(30)) const;
  bool WaitForStalls(std::size_t count, std::chrono::milliseconds guard = std::chrono::seconds(30)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvantel::testing
