#include "Morvantel.Platform/Http/HttpTransport.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "Morvantel.Platform/Async/AsTuple.h"
#include "Morvantel.Platform/Core/IoErrors.h"
#include "Morvantel.Platform/Fs/UniqueFd.h"
#include "Morvantel.Platform/Fs/WriteAll.h"
#include "Morvantel.Platform/Http/HttpTransferError.h"
#include "Morvantel.Platform/Http/HttpUrl.h"
#include "Morvantel.Platform/Http/TcpSockets.h"
#include "Morvantel.Platform/Http/UrlOrigin.h"
#include "Morvantel.Platform/Net/AnyStream.h"
#include "Morvantel.Platform/Net/TlsClientContext.h"
#include "Morvantel.Platform/Net/Watchdog.h"

namespace morvantel::platform::http {

namespace asio = boost::asio;

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using net::AnyStream;
using net::Watchdog;

// A response head longer than this is no answer a server of ours gives.
constexpr std::size_t kMaxHeadBytes = 100 * 1024;
// Idle connections kept per origin, and how long one is kept before it is closed instead of reused.
constexpr std::size_t kIdlePerOrigin = 4;
constexpr auto kIdleLifetime = std::chrono::seconds(118);
constexpr std::size_t kReadChunk = 64 * 1024;

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && HeaderNameEquals(text.substr(0, prefix.size()), prefix);
}

bool HasHttpScheme(std::string_view url) {
  return StartsWithIgnoringCase(url, "http://") || StartsWithIgnoringCase(url, "https://");
}

// Where an exchange goes, taken from its URL.
struct Target {
  bool Secure = false;
  std::string Host;  // without the brackets of an IPv6 address
  std::string Port;
  std::string HostHeader;
  // The path and query as the caller wrote them: removing "." and ".." segments would send the request
  // (with its bearer header) to another path of the server.
  std::string RequestTarget;
  std::string Origin;  // "scheme://host:port", for messages and the connection cache
};

// The URL split into its parts; nothing when it is not one the transport can send as it stands.
std::optional<Target> ParseTarget(std::string_view url) {
  auto parsed = HttpUrl::Parse(url);
  if (!parsed) return std::nullopt;
  Target target;
  target.Secure = parsed->Secure;
  target.Host = parsed->Host;
  target.Port = std::to_string(parsed->Port);
  target.HostHeader = parsed->HostHeader();
  target.RequestTarget = parsed->Target;
  target.Origin = parsed->Origin().ToString();
  return target;
}

// "scheme://host:port" for messages; for a URL the transport refuses, the text before the path without
// any user information.
std::string OriginText(std::string_view url) {
  if (auto origin = UrlOrigin::Of(url)) return origin->ToString();
  auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return "(a URL without a scheme)";
  auto authorityStart = schemeEnd + 3;
  auto authorityEnd = url.find_first_of("/?#", authorityStart);
  auto authority =
      url.substr(authorityStart, authorityEnd == std::string_view::npos ? std::string_view::npos
                                                                        : authorityEnd - authorityStart);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(url.substr(0, authorityStart)) + std::string(authority);
}

// The Location of a redirect made absolute against the URL it answered; empty when either does not parse.
std::string ResolveRedirect(std::string_view base, std::string_view location) {
  auto reference = boost::urls::parse_uri_reference(location);
  if (!reference) return {};
  if (reference->has_scheme()) return std::string(reference->buffer());
  auto from = boost::urls::parse_uri(base);
  if (!from) return {};
  boost::urls::url resolved;
  if (!boost::urls::resolve(*from, *reference, resolved)) return {};
  return std::string(resolved.buffer());
}

// Headers the server sent, without the ones that break our own rules for names and values.
template <class Fields>
HttpHeaders ToHeaders(const Fields& fields) {
  HttpHeaders headers;
  for (const auto& field : fields) {
    const std::string name(field.name_string());
    const std::string value(field.value());
    if (IsValidHeaderName(name) && IsValidHeaderValue(value)) headers.Add(name, value);
  }
  return headers;
}

// One open connection with what was read past the last response.
struct Connection {
  // Beast reads no more than the buffer's free room at a time: a small buffer would read a large body in
  // pieces of a few hundred bytes.
  explicit Connection(AnyStream s) : Stream(std::move(s)) { Buffer.reserve(kReadChunk); }
  AnyStream Stream;
  beast::flat_buffer Buffer;
  std::chrono::steady_clock::time_point IdleSince;
};

// One exchange in flight. The loop side builds it and reads the outcome after resumption; in between only the
// engine thread touches it, except `stop`, which any thread may fire.
struct Transfer {
  HttpExchange exchange;
  Target target;
  std::string origin;  // for messages
  CancellationToken token;
  StopSource stop;  // the awaiting coroutine's own cancellation and the transport's end
  // Posts the caller's resumption to its executor. Set before submission, called exactly once by the engine.
  std::function<void()> complete;

  // Engine thread only.
  std::string body;
  fs::UniqueFd file;
  bool fileCreated = false;
  std::uint64_t fileLength = 0;

  // The outcome, written by the engine before `complete`.
  std::optional<HttpExchangeResult> result;
  std::exception_ptr error;
  bool canceled = false;

  bool BodyGoesToFile(int status) const noexcept {
    return exchange.BodyFile && status >= 200 && status <= 299;
  }

  void OpenFile() {
    int fd = ::open(exchange.BodyFile->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) ThrowIoError("Cannot create", *exchange.BodyFile, errno);
    file.reset(fd);
    fileCreated = true;
  }

  void WriteFile(const char* data, std::size_t size) {
    const auto written = fs::WriteAll(file.get(), std::string_view(data, size));
    fileLength += written.Written;
    if (written.Error != 0) ThrowIoError("Cannot write", *exchange.BodyFile, written.Error);
  }

  void CloseFile() {
    const int fd = file.release();
    if (::close(fd) != 0 && errno != EINTR) ThrowIoError("Cannot write", *exchange.BodyFile, errno);
  }

  void RemoveFile() noexcept {
    file.reset();
    if (fileCreated) ::unlink(exchange.BodyFile->c_str());
    fileCreated = false;
  }

  std::string Failed(std::string_view what) const {
    return std::string(MethodName(exchange.Method)) + " " + origin + " failed: " + std::string(what);
  }
};

// Why a step failed, as the caller's retry rule sees it: the watchdog's reason first. `reason` tells the
// failure, `afterTimeout` (when given) follows the time-out.
[[noreturn]] void Fail(const Transfer& transfer, const Watchdog& watchdog, HttpErrorKind kind,
                       std::string_view what, std::string_view reason, std::string_view afterTimeout = {}) {
  if (watchdog.Canceled()) throw OperationCanceledError();
  if (watchdog.TimedOut()) {
    throw HttpTransferError(
        HttpErrorKind::Timeout,
        transfer.Failed(afterTimeout.empty()
                            ? std::string("no answer within the request time-out.")
                            : "no answer within the request time-out; " + std::string(afterTimeout)));
  }
  throw HttpTransferError(kind, transfer.Failed(std::string(what) + ": " + std::string(reason)));
}

[[noreturn]] void Fail(const Transfer& transfer, const Watchdog& watchdog, HttpErrorKind kind,
                       std::string_view what, const error_code& ec) {
  Fail(transfer, watchdog, kind, what, ec.message());
}

// Whether `ec` from reading a response is the server's broken answer rather than a lost connection.
bool IsProtocolError(const error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

[[noreturn]] void FailReading(const Transfer& transfer, const Watchdog& watchdog, const error_code& ec) {
  Fail(transfer, watchdog, IsProtocolError(ec) ? HttpErrorKind::Protocol : HttpErrorKind::ConnectionLost,
       "reading the answer", ec);
}

// What came of sending a request on a connection that had been used before.
enum class Outcome { Done, ClosedBeforeAnswer };

}  // namespace

struct HttpTransport::Impl {
  HttpTransportOptions options;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;

  std::mutex mutex;  // guards `stopping`
  bool stopping = false;

  // Engine thread only.
  std::unique_ptr<ssl::context> tls;
  std::vector<std::shared_ptr<Transfer>> active;
  std::vector<std::pair<std::string, std::unique_ptr<Connection>>> idle;
  bool ended = false;

  explicit Impl(HttpTransportOptions opts) : options(std::move(opts)) {}

  void Submit(const std::shared_ptr<Transfer>& transfer) {
    {
      std::lock_guard lock(mutex);
      if (!stopping) {
        asio::post(io, [this, transfer] { Start(transfer); });
        return;
      }
    }
    transfer->canceled = true;
    transfer->complete();
  }

  void Stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    asio::post(io, [this] {
      ended = true;
      for (auto& transfer : active) transfer->stop.RequestStop();
      idle.clear();
    });
    work.reset();
    if (thread.joinable()) thread.join();
  }

  void Start(const std::shared_ptr<Transfer>& transfer) {
    if (ended) {
      transfer->canceled = true;
      End(transfer);
      return;
    }
    active.push_back(transfer);
    asio::co_spawn(io, RunAsync(transfer), [this, transfer](std::exception_ptr error) {
      if (error && !transfer->error && !transfer->canceled) transfer->error = error;
      std::erase(active, transfer);
      End(transfer);
    });
  }

  // Every transfer ends here exactly once.
  void End(const std::shared_ptr<Transfer>& transfer) noexcept {
    if (transfer->canceled || transfer->error) transfer->RemoveFile();
    transfer->file.reset();
    transfer->complete();
  }

  // Created when the first https exchange needs it, so that a daemon speaking plain HTTP never sets up TLS.
  ssl::context& TlsContext(const Transfer& transfer) {
    if (!tls) {
      try {
        tls = net::MakeTlsClientContext(options.ExtraCaFile ? options.ExtraCaFile->string() : std::string());
      } catch (const std::runtime_error& error) {
        throw HttpTransferError(HttpErrorKind::Other, transfer.Failed(error.what()));
      }
    }
    return *tls;
  }

  std::unique_ptr<Connection> TakeIdle(const std::string& origin) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(idle, [&](const auto& entry) { return now - entry.second->IdleSince > kIdleLifetime; });
    // An idle connection has nothing to read: when it has, the server closed it or is out of step.
    std::erase_if(idle, [](const auto& entry) {
      pollfd poll{entry.second->Stream.Socket().native_handle(), POLLIN, 0};
      return entry.second->Buffer.size() != 0 || ::poll(&poll, 1, 0) != 0;
    });
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if (it->first != origin) continue;
      auto connection = std::move(it->second);
      idle.erase(std::next(it).base());
      return connection;
    }
    return nullptr;
  }

  void KeepIdle(const std::string& origin, std::unique_ptr<Connection> connection) {
    if (ended) return;
    connection->IdleSince = std::chrono::steady_clock::now();
    const auto sameOrigin = [&](const auto& entry) { return entry.first == origin; };
    if (static_cast<std::size_t>(std::count_if(idle.begin(), idle.end(), sameOrigin)) >= kIdlePerOrigin)
      idle.erase(std::find_if(idle.begin(), idle.end(), sameOrigin));
    idle.emplace_back(origin, std::move(connection));
  }

  asio::awaitable<std::unique_ptr<Connection>> ConnectAsync(Transfer& transfer, Watchdog& watchdog) {
    const Target& target = transfer.target;
    tcp::resolver resolver(io);
    watchdog.SetAbort([&resolver] { resolver.cancel(); });
    auto [resolveError, endpoints] = co_await resolver.async_resolve(target.Host, target.Port, AsTuple);
    watchdog.SetAbort({});
    if (resolveError)
      Fail(transfer, watchdog, HttpErrorKind::NameResolution, "resolving the host", resolveError);

    tcp::socket socket(io);
    watchdog.SetAbort([&socket] {
      error_code ignored;
      socket.close(ignored);
    });
    if (auto ec = co_await ConnectCloseOnExecAsync(socket, endpoints); ec)
      Fail(transfer, watchdog, HttpErrorKind::Connect, "connecting", ec);
    watchdog.SetAbort({});
    error_code noDelay;
    socket.set_option(tcp::no_delay(true), noDelay);
    if (!target.Secure) co_return std::make_unique<Connection>(AnyStream::Plain(std::move(socket)));

    auto connection = std::make_unique<Connection>(AnyStream::Tls(std::move(socket), TlsContext(transfer)));
    try {
      connection->Stream.VerifyPeerFor(target.Host);
    } catch (const std::runtime_error& error) {
      throw HttpTransferError(HttpErrorKind::Tls, transfer.Failed(error.what()));
    }
    Connection* const open = connection.get();
    watchdog.SetAbort([open] { open->Stream.Close(); });
    if (auto [ec] = co_await connection->Stream.async_tls_handshake(net::TlsRole::Client, AsTuple); ec) {
      Fail(transfer, watchdog, HttpErrorKind::Tls, "the TLS handshake",
           connection->Stream.HandshakeFailure(ec), AnyStream::PlainServerHint);
    }
    watchdog.SetAbort({});
    co_return connection;
  }

  static std::string RequestHead(const Transfer& transfer) {
    const auto& exchange = transfer.exchange;
    std::string head =
        std::string(MethodName(exchange.Method)) + " " + transfer.target.RequestTarget + " HTTP/1.1\r\n";
    if (!exchange.Headers.Contains("Host")) head += "Host: " + transfer.target.HostHeader + "\r\n";
    for (const auto& field : exchange.Headers) {
      // The framing is the transport's own, and it never waits for a "100 Continue".
      if (HeaderNameEquals(field.Name, "Expect") || HeaderNameEquals(field.Name, "Content-Length") ||
          HeaderNameEquals(field.Name, "Transfer-Encoding") || HeaderNameEquals(field.Name, "Connection"))
        continue;
      head += field.Name + ": " + field.Value + "\r\n";
    }
    if (!exchange.Headers.Contains("Accept")) head += "Accept: */*\r\n";
    if (exchange.Method == HttpMethod::Post) {
      const std::size_t length = exchange.Content ? exchange.Content->Data().size() : 0;
      head += "Content-Length: " + std::to_string(length) + "\r\n";
      if (exchange.Content && !exchange.Headers.Contains("Content-Type"))
        head += "Content-Type: " + exchange.Content->ContentType() + "\r\n";
    }
    head += "\r\n";
    return head;
  }

  // One request and its response on `connection`. A connection used before may have been closed by the
  // server meanwhile: when it ends before a byte of the answer, that is told apart so the request can be
  // sent again on a new one.
  asio::awaitable<Outcome> ExchangeOnAsync(Transfer& transfer, Connection& connection, bool reused,
                                           Watchdog& watchdog, bool& keepAlive) {
    const auto& exchange = transfer.exchange;
    const std::string head = RequestHead(transfer);
    const std::string_view content = exchange.Content ? exchange.Content->Data() : std::string_view();
    const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(content)};
    if (auto [ec, sent] = co_await asio::async_write(connection.Stream, request, AsTuple); ec) {
      if (reused && !watchdog.TimedOut() && !watchdog.Canceled()) co_return Outcome::ClosedBeforeAnswer;
      Fail(transfer, watchdog, HttpErrorKind::ConnectionLost, "sending the request", ec);
    }

    std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
    bool first = true;
    for (;;) {
      parser.emplace();
      parser->header_limit(kMaxHeadBytes);
      parser->body_limit(boost::none);
      auto [ec, read] =
          co_await bhttp::async_read_header(connection.Stream, connection.Buffer, *parser, AsTuple);
      if (ec) {
        const bool nothing = first && !parser->got_some() && connection.Buffer.size() == 0;
        if (reused && nothing && !IsProtocolError(ec) && !watchdog.TimedOut() && !watchdog.Canceled())
          co_return Outcome::ClosedBeforeAnswer;
        FailReading(transfer, watchdog, ec);
      }
      first = false;
      const int status = parser->get().result_int();
      // An interim answer: the final one follows.
      if (status >= 100 && status <= 199 && status != 101) continue;
      break;
    }

    auto& message = parser->get();
    const int status = message.result_int();
    const bool toFile = transfer.BodyGoesToFile(status);
    if (toFile) {
      if (const auto announced = parser->content_length();
          announced && exchange.MaxFileBytes && *announced > *exchange.MaxFileBytes)
        throw HttpTransferError(HttpErrorKind::BodyTooLarge, TooLargeForFile(transfer));
      transfer.OpenFile();
    } else if (const auto announced = parser->content_length();
               announced && *announced > exchange.MaxResponseBodyBytes) {
      // Refused before a byte of it arrives.
      throw HttpTransferError(HttpErrorKind::BodyTooLarge, TooLarge(transfer));
    }

    std::vector<char> chunk(kReadChunk);
    while (!parser->is_done()) {
      message.body().data = chunk.data();
      message.body().size = chunk.size();
      auto [ec, read] = co_await bhttp::async_read(connection.Stream, connection.Buffer, *parser, AsTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      const std::size_t got = chunk.size() - message.body().size;
      if (got != 0) {
        if (toFile) {
          if (exchange.MaxFileBytes && got > *exchange.MaxFileBytes - transfer.fileLength)
            throw HttpTransferError(HttpErrorKind::BodyTooLarge, TooLargeForFile(transfer));
          transfer.WriteFile(chunk.data(), got);
        } else {
          if (got > exchange.MaxResponseBodyBytes - transfer.body.size())
            throw HttpTransferError(HttpErrorKind::BodyTooLarge, TooLarge(transfer));
          transfer.body.append(chunk.data(), got);
        }
      }
      if (ec) FailReading(transfer, watchdog, ec);
    }

    HttpExchangeResult result;
    result.Response.StatusCode = status;
    result.Response.Headers = ToHeaders(message);
    if (status >= 300 && status <= 399) {
      if (const auto location = result.Response.Headers.Get("Location"))
        result.RedirectUrl = ResolveRedirect(exchange.Url, *location);
    }
    if (toFile) {
      transfer.CloseFile();
      result.Response.BodyWrittenToFile = true;
      result.Response.FileLength = transfer.fileLength;
    } else {
      result.Response.Body = std::move(transfer.body);
    }
    transfer.result = std::move(result);
    keepAlive = message.keep_alive();
    co_return Outcome::Done;
  }

  static std::string TooLarge(const Transfer& transfer) {
    return transfer.Failed("the response body is longer than " +
                           std::to_string(transfer.exchange.MaxResponseBodyBytes) + " bytes.");
  }

  static std::string TooLargeForFile(const Transfer& transfer) {
    return transfer.Failed("the response body is longer than " +
                           std::to_string(*transfer.exchange.MaxFileBytes) + " bytes.");
  }

  asio::awaitable<void> RunAsync(std::shared_ptr<Transfer> transfer) {
    LinkedStopSource stop(transfer->token, transfer->stop.Token());
    Watchdog watchdog(io.get_executor(), options.RequestTimeout, stop.Token());
    try {
      std::unique_ptr<Connection> connection = TakeIdle(transfer->target.Origin);
      for (;;) {
        const bool reused = connection != nullptr;
        if (!connection) connection = co_await ConnectAsync(*transfer, watchdog);
        Connection* const open = connection.get();
        watchdog.SetAbort([open] { open->Stream.Close(); });
        bool keepAlive = false;
        const Outcome outcome = co_await ExchangeOnAsync(*transfer, *connection, reused, watchdog, keepAlive);
        watchdog.SetAbort({});
        if (outcome == Outcome::ClosedBeforeAnswer) {
          connection.reset();
          continue;
        }
        if (keepAlive && !watchdog.TimedOut() && !watchdog.Canceled())
          KeepIdle(transfer->target.Origin, std::move(connection));
        break;
      }
    } catch (const OperationCanceledError&) {
      transfer->canceled = true;
    } catch (...) {
      transfer->error = std::current_exception();
    }
    // A cancellation that came after the answer was whole still ends the exchange as cancelled, as the
    // caller asked.
    if (watchdog.Canceled() && !transfer->error) transfer->canceled = true;
  }
};

HttpTransport::HttpTransport(HttpTransportOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
  pthread_setname_np(impl_->thread.native_handle(), "http-transport");
}

HttpTransport::~HttpTransport() {
  impl_->Stop();
}

const HttpTransportOptions& HttpTransport::Options() const noexcept {
  return impl_->options;
}

asio::awaitable<HttpExchangeResult> HttpTransport::ExchangeAsync(HttpExchange exchange,
                                                                 CancellationToken token) {
  token.ThrowIfCancellationRequested();
  if (!HasHttpScheme(exchange.Url))
    throw HttpTransferError(HttpErrorKind::InvalidRequest, std::string(MethodName(exchange.Method)) +
                                                               " refused: the URL is not http or https.");
  auto transfer = std::make_shared<Transfer>();
  transfer->origin = OriginText(exchange.Url);
  auto target = ParseTarget(exchange.Url);
  if (!target) {
    throw HttpTransferError(HttpErrorKind::InvalidRequest, std::string(MethodName(exchange.Method)) + " " +
                                                               transfer->origin +
                                                               " refused: the URL is malformed.");
  }
  transfer->target = std::move(*target);
  transfer->exchange = std::move(exchange);
  transfer->token = std::move(token);

  auto home = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The slot's handler runs on the caller's thread: firing the stop source only posts to the engine.
        if (slot.is_connected())
          slot.assign([stop = transfer->stop](asio::cancellation_type) mutable { stop.RequestStop(); });
        // Tracked like Asio's own operations: the caller's io_context does not run out of work meanwhile.
        auto executor = asio::prefer(asio::get_associated_executor(handler, home),
                                     asio::execution::outstanding_work.tracked);
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        // Moving the handler out on completion breaks the cycle transfer -> handler -> frame -> transfer.
        transfer->complete = [resume = std::move(resume), executor, slot]() mutable {
          auto target = executor;
          asio::post(target, [resume = std::move(resume), slot, work = std::move(executor)]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move (*resume)();
          });
        };
        impl_->Submit(transfer);
      },
      asio::use_awaitable);

  if (transfer->canceled) throw OperationCanceledError();
  // Taken out here: the engine may drop the transfer last, and the exception must not die on its thread.
  if (auto error = std::exchange(transfer->error, nullptr)) std::rethrow_exception(error);
  co_return std::move(*transfer->result);
}

}  // namespace morvantel::platform::http
