#include "Morvantel.Platform/Http/HttpTransport.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Morvantel.Platform/Fs/IoErrors.h"
#include "Morvantel.Platform/Fs/UniqueFd.h"
#include "Morvantel.Platform/Fs/WriteAll.h"
#include "Morvantel.Platform/Http/HttpTransferError.h"
#include "Morvantel.Platform/Http/UrlOrigin.h"
#include "Morvantel.Platform/Process/ProcessWide.h"

namespace morvantel::platform::http {

namespace asio = boost::asio;

namespace {

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw HttpTransferError(HttpErrorKind::Other, "libcurl could not be initialised.");
  });
}

HttpErrorKind Classify(CURLcode code) noexcept {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpErrorKind::NameResolution;
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::Tls;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return HttpErrorKind::ConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpErrorKind::Protocol;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    // The scheme is checked before libcurl sees the URL, so this is the server's answer: libcurl takes bytes
    // that are not HTTP for an HTTP/0.9 reply and refuses it with this code.
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpErrorKind::Protocol;
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return HttpErrorKind::InvalidRequest;
    default:
      return HttpErrorKind::Other;
  }
}

// Wakes the engine thread out of curl_multi_poll. Shared with stop callbacks, which may still fire after the
// transport has gone; a write to the eventfd is harmless then.
class Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_) fs::ThrowIoError("Cannot create an eventfd", errno);
  }
  int Fd() const noexcept { return fd_.get(); }
  void Wake() noexcept {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(fd_.get(), &one, sizeof one);
  }
  void Drain() noexcept {
    std::uint64_t value = 0;
    while (::read(fd_.get(), &value, sizeof value) > 0) {
    }
  }
  void RequestCancelScan() noexcept {
    cancelScan_.store(true, std::memory_order_release);
    Wake();
  }
  bool TakeCancelScan() noexcept { return cancelScan_.exchange(false, std::memory_order_acq_rel); }

 private:
  fs::UniqueFd fd_;
  std::atomic<bool> cancelScan_{false};
};

// One exchange in flight. The loop side builds it and reads the outcome after resumption; in between only the
// engine thread touches it, except `cancelRequested`, which any thread may set.
struct Transfer {
  HttpExchange exchange;
  std::string origin;                // for messages
  std::vector<std::string> secrets;  // header values that must never appear in a message
  std::atomic<bool> cancelRequested{false};
  // Posts the caller's resumption to its executor. Set before submission, called exactly once by the engine.
  std::function<void()> complete;

  // Engine thread only.
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  int status = 0;
  bool headersDone = false;
  std::vector<HttpHeader> rawHeaders;
  std::string body;
  bool bodyTooLarge = false;
  bool writingToFile = false;
  fs::UniqueFd file;
  bool fileCreated = false;
  std::uint64_t fileLength = 0;
  int fileErrno = 0;
  const char* fileOperation = "";

  // The outcome, written by the engine before `complete`.
  std::optional<HttpExchangeResult> result;
  std::exception_ptr error;
  bool canceled = false;
  bool ended = false;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { ReleaseHandles(); }

  void ReleaseHandles() noexcept {
    if (easy) curl_easy_cleanup(easy);
    easy = nullptr;
    if (headerList) curl_slist_free_all(headerList);
    headerList = nullptr;
  }

  bool BodyGoesToFile() const noexcept { return exchange.BodyFile && status >= 200 && status <= 299; }

  // Whether `more` bytes still fit the in-memory limit; marks the transfer when they do not.
  bool BodyFits(std::uint64_t more) noexcept {
    // The body never grows past the limit, so the difference cannot wrap.
    if (more <= exchange.MaxResponseBodyBytes - body.size()) return true;
    bodyTooLarge = true;
    return false;
  }

  // The Content-Length the server announced, when it is one plain number.
  std::optional<std::uint64_t> AnnouncedLength() const noexcept {
    for (const auto& field : rawHeaders) {
      if (!HeaderNameEquals(field.Name, "Content-Length")) continue;
      std::uint64_t length = 0;
      const auto* end = field.Value.data() + field.Value.size();
      const auto [at, error] = std::from_chars(field.Value.data(), end, length);
      if (error == std::errc() && at == end) return length;
      return std::nullopt;
    }
    return std::nullopt;
  }

  bool OpenFile() noexcept {
    int fd = ::open(exchange.BodyFile->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      fileErrno = errno;
      fileOperation = "Cannot create";
      return false;
    }
    file.reset(fd);
    fileCreated = true;
    writingToFile = true;
    return true;
  }

  bool WriteFile(const char* data, std::size_t size) noexcept {
    const auto written = fs::WriteAll(file.get(), std::string_view(data, size));
    fileLength += written.Written;
    if (written.Error == 0) return true;
    fileErrno = written.Error;
    fileOperation = "Cannot write";
    return false;
  }

  void RemoveFile() noexcept {
    file.reset();
    if (fileCreated) ::unlink(exchange.BodyFile->c_str());
    fileCreated = false;
  }

  std::string Scrub(std::string text) const {
    for (const auto& secret : secrets) {
      if (secret.size() < 4) continue;
      for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
        text.replace(at, secret.size(), "***");
    }
    return text;
  }

  std::string FailureMessage(CURLcode code) const {
    std::string message = std::string(MethodName(exchange.Method)) + " " + origin + " failed: ";
    message += curl_easy_strerror(code);
    std::string detail = errorBuffer;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (!detail.empty() && detail != curl_easy_strerror(code)) message += " (" + Scrub(detail) + ")";
    return message;
  }
};

std::string_view TrimLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Called once per header line of every response, 1xx and redirect responses included.
std::size_t OnHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  auto length = size * count;
  auto line = TrimLine(std::string_view(data, length));
  if (line.starts_with("HTTP/")) {
    transfer->status = 0;
    transfer->headersDone = false;
    transfer->rawHeaders.clear();
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      auto code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), transfer->status);
    }
    return length;
  }
  if (transfer->headersDone) return length;  // a trailer after a chunked body
  if (line.empty()) {
    if (transfer->status >= 100 && transfer->status <= 199) return length;  // an interim response
    transfer->headersDone = true;
    if (transfer->BodyGoesToFile()) return transfer->OpenFile() ? length : 0;  // 0 ends the transfer
    // Refused before a byte of it arrives.
    if (const auto announced = transfer->AnnouncedLength(); announced && !transfer->BodyFits(*announced))
      return 0;
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !transfer->rawHeaders.empty()) {
    auto& last = transfer->rawHeaders.back().Value;
    last += ' ';
    last += TrimSpace(line);
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  transfer->rawHeaders.push_back(
      {std::string(TrimSpace(line.substr(0, colon))), std::string(TrimSpace(line.substr(colon + 1)))});
  return length;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  auto length = size * count;
  if (transfer->writingToFile) return transfer->WriteFile(data, length) ? length : 0;
  if (!transfer->BodyFits(length)) return 0;
  transfer->body.append(data, length);
  return length;
}

// libcurl opens its connections without SOCK_CLOEXEC; a child started meanwhile would keep them open.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// The descriptors open in this process, each with what it refers to: the listing's own descriptor shows up
// in it, and its number may be taken by the next descriptor opened.
std::vector<std::pair<int, std::string>> OpenDescriptors() {
  std::vector<std::pair<int, std::string>> open;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (error != std::errc() || end != name.data() + name.size()) continue;
    std::error_code linkError;
    open.emplace_back(fd, std::filesystem::read_symlink(entry.path(), linkError).string());
  }
  std::sort(open.begin(), open.end());
  return open;
}

// Headers the server sent, without the ones that break our own rules for names and values.
HttpHeaders ToHeaders(const std::vector<HttpHeader>& raw) {
  HttpHeaders headers;
  for (const auto& field : raw)
    if (IsValidHeaderName(field.Name) && IsValidHeaderValue(field.Value))
      headers.Add(field.Name, field.Value);
  return headers;
}

template <class T>
void SetOption(CURL* easy, CURLoption option, T value) {
  auto code = curl_easy_setopt(easy, option, value);
  if (code != CURLE_OK)
    throw HttpTransferError(Classify(code) == HttpErrorKind::InvalidRequest ? HttpErrorKind::InvalidRequest
                                                                            : HttpErrorKind::Other,
                            std::string("libcurl refused an option: ") + curl_easy_strerror(code));
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && HeaderNameEquals(text.substr(0, prefix.size()), prefix);
}

bool HasHttpScheme(std::string_view url) {
  return StartsWithIgnoringCase(url, "http://") || StartsWithIgnoringCase(url, "https://");
}

// "scheme://host:port" for messages. libcurl takes URLs that a strict parser refuses (an id with "|" in the
// path, say), so those fall back to the text before the path, without any user information.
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

bool IsSensitiveHeader(std::string_view name) {
  return HeaderNameEquals(name, "Authorization") || HeaderNameEquals(name, "Proxy-Authorization") ||
         HeaderNameEquals(name, "Cookie");
}

}  // namespace

struct HttpTransport::Impl {
  HttpTransportOptions options;
  std::string systemCaPath;  // kept when an extra CA file replaces libcurl's default bundle
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  CURLM* multi = nullptr;

  std::mutex mutex;  // guards `pending` and `stopping`
  std::vector<std::shared_ptr<Transfer>> pending;
  bool stopping = false;

  std::vector<std::shared_ptr<Transfer>> active;  // engine thread only
  std::thread thread;

  explicit Impl(HttpTransportOptions opts) : options(std::move(opts)) {
    if (options.ExtraCaFile) {
      // Setting CAINFO replaces the default bundle file; the system's hashed CA folder stays in use beside
      // it.
      CURL* probe = curl_easy_init();
      char* path = nullptr;
      if (probe && curl_easy_getinfo(probe, CURLINFO_CAPATH, &path) == CURLE_OK && path) systemCaPath = path;
      if (probe) curl_easy_cleanup(probe);
    }
    // The multi handle makes a wake-up socket pair without close-on-exec and offers no way to reach it:
    // whatever appears meanwhile is marked (every descriptor of the daemon must be close-on-exec anyway).
    const auto before = OpenDescriptors();
    multi = curl_multi_init();
    if (!multi) throw HttpTransferError(HttpErrorKind::Other, "libcurl could not create a multi handle.");
    for (const auto& descriptor : OpenDescriptors()) {
      if (std::binary_search(before.begin(), before.end(), descriptor)) continue;
      try {
        process::SetCloseOnExec(descriptor.first);
      } catch (const IoError&) {
        // Closed again meanwhile: nothing to mark.
      }
    }
  }

  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
  }

  void Submit(const std::shared_ptr<Transfer>& transfer) {
    {
      std::lock_guard lock(mutex);
      if (!stopping) {
        pending.push_back(transfer);
        waker->Wake();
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
    waker->Wake();
    if (thread.joinable()) thread.join();
  }

  void Run() noexcept {
    std::vector<std::shared_ptr<Transfer>> fresh;
    try {
      for (;;) {
        fresh.clear();
        bool stop = false;
        {
          std::lock_guard lock(mutex);
          fresh.swap(pending);
          stop = stopping;
        }
        if (stop) {
          for (auto& transfer : fresh) EndCanceled(transfer);
          break;
        }
        for (auto& transfer : fresh) Start(transfer);
        if (waker->TakeCancelScan()) EndCanceledTransfers();
        int running = 0;
        curl_multi_perform(multi, &running);
        ReadCompletions();
        curl_waitfd wake{waker->Fd(), CURL_WAIT_POLLIN, 0};
        curl_multi_poll(multi, &wake, 1, 1000, nullptr);
        if (wake.revents != 0) waker->Drain();
      }
    } catch (...) {
      // Only an allocation can fail above; end what runs and refuse what comes, rather than leave callers
      // waiting.
      std::lock_guard lock(mutex);
      stopping = true;
      for (auto& transfer : fresh)
        if (!transfer->ended && std::find(active.begin(), active.end(), transfer) == active.end())
          EndCanceled(transfer);
      for (auto& transfer : pending) EndCanceled(transfer);
      pending.clear();
    }
    for (auto& transfer : active) {
      curl_multi_remove_handle(multi, transfer->easy);
      EndCanceled(transfer);
    }
    active.clear();
  }

  void Start(const std::shared_ptr<Transfer>& transfer) {
    if (transfer->cancelRequested.load(std::memory_order_acquire)) {
      EndCanceled(transfer);
      return;
    }
    try {
      Configure(*transfer);
      auto code = curl_multi_add_handle(multi, transfer->easy);
      if (code != CURLM_OK)
        throw HttpTransferError(HttpErrorKind::Other, std::string("libcurl could not start a transfer: ") +
                                                          curl_multi_strerror(code));
      active.push_back(transfer);
    } catch (...) {
      transfer->error = std::current_exception();
      End(transfer);
    }
  }

  void Configure(Transfer& transfer) {
    transfer.easy = curl_easy_init();
    if (!transfer.easy) throw HttpTransferError(HttpErrorKind::Other, "libcurl could not create a handle.");
    CURL* easy = transfer.easy;
    const auto& exchange = transfer.exchange;
    SetOption(easy, CURLOPT_PRIVATE, static_cast<void*>(&transfer));
    SetOption(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
    SetOption(easy, CURLOPT_URL, exchange.Url.c_str());
    // The path goes out as the caller wrote it: libcurl would otherwise remove "." and ".." segments and
    // send the request (with its bearer header) to another path of the server.
    SetOption(easy, CURLOPT_PATH_AS_IS, 1L);
    SetOption(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    SetOption(easy, CURLOPT_NOSIGNAL, 1L);
    SetOption(easy, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
    SetOption(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.RequestTimeout.count()));
    SetOption(easy, CURLOPT_FOLLOWLOCATION, 0L);
    SetOption(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    SetOption(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    SetOption(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ExtraCaFile) {
      SetOption(easy, CURLOPT_CAINFO, options.ExtraCaFile->c_str());
      if (!systemCaPath.empty()) SetOption(easy, CURLOPT_CAPATH, systemCaPath.c_str());
    }
    SetOption(easy, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
    SetOption(easy, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    SetOption(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    SetOption(easy, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));

    bool hasContentType = exchange.Headers.Contains("Content-Type");
    auto append = [&](const std::string& line) {
      auto* list = curl_slist_append(transfer.headerList, line.c_str());
      if (!list) throw std::bad_alloc();
      transfer.headerList = list;
    };
    for (const auto& field : exchange.Headers) {
      if (HeaderNameEquals(field.Name, "Expect")) continue;
      // "Name:" alone would tell libcurl to drop the header; "Name;" sends it with an empty value.
      append(field.Value.empty() ? field.Name + ";" : field.Name + ": " + field.Value);
    }
    append("Expect:");
    if (exchange.Method == HttpMethod::Post) {
      std::string_view data = exchange.Content ? exchange.Content->Data() : std::string_view();
      SetOption(easy, CURLOPT_POST, 1L);
      SetOption(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
      // The content's buffer is shared and immutable, and lives in `exchange` until the transfer ends.
      SetOption(easy, CURLOPT_POSTFIELDS, data.data() ? data.data() : "");
      if (!hasContentType)
        append(exchange.Content ? "Content-Type: " + exchange.Content->ContentType()
                                : std::string("Content-Type:"));
    } else {
      SetOption(easy, CURLOPT_HTTPGET, 1L);
    }
    SetOption(easy, CURLOPT_HTTPHEADER, transfer.headerList);
  }

  void ReadCompletions() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      CURLcode code = message->data.result;
      auto at = std::find_if(active.begin(), active.end(), [&](const auto& t) { return t->easy == easy; });
      curl_multi_remove_handle(multi, easy);
      if (at == active.end()) continue;
      auto transfer = *at;
      active.erase(at);
      Conclude(transfer, code);
    }
  }

  void Conclude(const std::shared_ptr<Transfer>& transfer, CURLcode code) {
    try {
      if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        transfer->status = static_cast<int>(status);
        if (transfer->BodyGoesToFile() && !transfer->fileCreated && !transfer->OpenFile())
          fs::ThrowIoError(transfer->fileOperation, *transfer->exchange.BodyFile, transfer->fileErrno);
        HttpExchangeResult result;
        char* redirect = nullptr;
        if (curl_easy_getinfo(transfer->easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
          result.RedirectUrl = redirect;
        result.Response.StatusCode = transfer->status;
        result.Response.Headers = ToHeaders(transfer->rawHeaders);
        if (transfer->writingToFile) {
          transfer->writingToFile = false;
          int fd = transfer->file.release();
          if (::close(fd) != 0 && errno != EINTR) {
            transfer->fileErrno = errno;
            fs::ThrowIoError("Cannot write", *transfer->exchange.BodyFile, transfer->fileErrno);
          }
          result.Response.BodyWrittenToFile = true;
          result.Response.FileLength = transfer->fileLength;
        } else {
          result.Response.Body = std::move(transfer->body);
        }
        transfer->result = std::move(result);
      } else if (code == CURLE_WRITE_ERROR && transfer->bodyTooLarge) {
        throw HttpTransferError(HttpErrorKind::BodyTooLarge,
                                std::string(MethodName(transfer->exchange.Method)) + " " + transfer->origin +
                                    " failed: the response body is longer than " +
                                    std::to_string(transfer->exchange.MaxResponseBodyBytes) + " bytes.");
      } else if (code == CURLE_WRITE_ERROR && transfer->fileErrno != 0) {
        fs::ThrowIoError(transfer->fileOperation, *transfer->exchange.BodyFile, transfer->fileErrno);
      } else {
        throw HttpTransferError(Classify(code), transfer->FailureMessage(code));
      }
    } catch (...) {
      transfer->error = std::current_exception();
    }
    End(transfer);
  }

  void EndCanceledTransfers() {
    std::vector<std::shared_ptr<Transfer>> canceled;
    std::erase_if(active, [&](const std::shared_ptr<Transfer>& transfer) {
      if (!transfer->cancelRequested.load(std::memory_order_acquire)) return false;
      canceled.push_back(transfer);
      return true;
    });
    for (auto& transfer : canceled) {
      curl_multi_remove_handle(multi, transfer->easy);
      EndCanceled(transfer);
    }
  }

  void EndCanceled(const std::shared_ptr<Transfer>& transfer) {
    transfer->canceled = true;
    End(transfer);
  }

  // Every transfer ends here exactly once.
  void End(const std::shared_ptr<Transfer>& transfer) noexcept {
    if (transfer->ended) return;
    transfer->ended = true;
    if (transfer->canceled || transfer->error) transfer->RemoveFile();
    transfer->file.reset();
    transfer->ReleaseHandles();
    transfer->complete();
  }
};

HttpTransport::HttpTransport(HttpTransportOptions options) {
  InitCurlOnce();
  impl_ = std::make_unique<Impl>(std::move(options));
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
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
  for (const auto& field : exchange.Headers) {
    if (!IsSensitiveHeader(field.Name)) continue;
    transfer->secrets.push_back(field.Value);
    auto space = field.Value.find(' ');
    if (space != std::string::npos) transfer->secrets.push_back(field.Value.substr(space + 1));
  }
  transfer->exchange = std::move(exchange);

  struct CancelRequest {
    std::shared_ptr<Transfer> transfer;
    std::shared_ptr<Waker> waker;
    void operator()() const noexcept {
      transfer->cancelRequested.store(true, std::memory_order_release);
      waker->RequestCancelScan();
    }
  };
  std::optional<std::stop_callback<CancelRequest>> onStop;
  if (token.CanBeCanceled()) onStop.emplace(token.StopToken(), CancelRequest{transfer, impl_->waker});

  auto home = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign(
              [request = CancelRequest{transfer, impl_->waker}](asio::cancellation_type) { request(); });
        }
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
