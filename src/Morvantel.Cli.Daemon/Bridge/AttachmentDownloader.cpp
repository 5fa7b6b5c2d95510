#include "Morvantel.Cli.Daemon/Bridge/AttachmentDownloader.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Core/IoErrors.h"
#include "Morvantel.Platform/Core/RandomBytes.h"
#include "Morvantel.Platform/Fs/UniqueFd.h"
#include "Morvantel.Platform/Http/HttpClient.h"
#include "Morvantel.Platform/Http/HttpUrl.h"
#include "Morvantel.Platform/Logging/LogSafeText.h"
#include "Morvantel.Platform/Text/PercentEncoding.h"
#include "Morvantel.Platform/Text/Utf8.h"

namespace morvantel::daemon {

namespace asio = boost::asio;
using platform::logging::LogSafeText;
namespace fs = std::filesystem;
using platform::ThrowIoError;
using platform::fs::UniqueFd;

namespace {

MORVANTEL_LOG_METHOD(LogAttachmentNotFound, Warning, "Failed to download attachment {Id}: {Status}",
                     std::string_view, int);
MORVANTEL_LOG_METHOD(LogAttachmentPathEscape, Warning,
                     "Attachment filename would escape directory: {FileName}", std::string_view);
MORVANTEL_LOG_METHOD(LogAttachmentError, Warning, "Error downloading attachment {Id}", std::string_view);

constexpr std::string_view GitIgnore = "*\n";
constexpr std::string_view FallbackPrefix = "attachment-";
// Publishing gives up after this many taken names rather than loop without end.
constexpr int MaxCandidates = 10'000;

std::string RandomHex() {
  return platform::RandomHex(16, "Cannot draw a temporary name");
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, "\xC2\x80" to "\xC2\x9F" in UTF-8). A name goes
// into the agent's prompt and typed input, where a carriage return would submit early.
bool HasControlCharacter(std::string_view name) noexcept {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f) return true;
  }
  return false;
}

// A name that would leave the folder or name the folder itself.
bool EscapesFolder(std::string_view name) noexcept {
  return name.find_first_of("/\\") != std::string_view::npos || name == "." || name == "..";
}

bool IsBlank(std::string_view name) noexcept {
  return name.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// The folder of the worktree, opened without following a link; created when missing, with its .gitignore.
// The worktree itself is never made: one that is gone was removed with its agent.
UniqueFd OpenAttachmentFolder(const fs::path& worktree) {
  const fs::path folder = worktree / AttachmentDownloader::FolderName;
  UniqueFd root(::open(worktree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) ThrowIoError("Cannot open the worktree", worktree, errno);
  if (::mkdirat(root.get(), ".attached", 0755) != 0 && errno != EEXIST)
    ThrowIoError("Cannot create", folder, errno);
  UniqueFd opened(::openat(root.get(), ".attached", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) {
    const int error = errno;
    ThrowIoError(error == ELOOP || error == ENOTDIR
                     ? "Refusing an attachment folder that is not a real folder"
                     : "Cannot open",
                 folder, error);
  }
  UniqueFd ignore(
      ::openat(opened.get(), ".gitignore", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!ignore) {
    // Whatever is there already (a file, or a link that O_EXCL refused to follow) is left as it is.
    if (errno == EEXIST) return opened;
    ThrowIoError("Cannot create", folder / ".gitignore", errno);
  }
  std::string_view rest = GitIgnore;
  while (!rest.empty()) {
    const ssize_t written = ::write(ignore.get(), rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::unlinkat(opened.get(), ".gitignore", 0);
      ThrowIoError("Cannot write", folder / ".gitignore", error);
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return opened;
}

// A file of the folder removed when the scope ends, unless it was published under its final name.
class PartFile {
 public:
  PartFile(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  ~PartFile() {
    if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  const std::string& Name() const noexcept { return name_; }
  void Published() noexcept { name_.clear(); }

 private:
  int folder_;
  std::string name_;
};

// Moves the part file to the first free candidate of `name`; never replaces an entry, whatever its kind.
std::string Publish(int folder, const std::string& part, const std::string& name,
                    const fs::path& folderPath) {
  for (int n = 1; n <= MaxCandidates; ++n) {
    const std::string candidate = AttachmentDownloader::NameCandidate(name, n);
    if (::renameat2(folder, part.c_str(), folder, candidate.c_str(), RENAME_NOREPLACE) == 0) return candidate;
    if (errno == EINVAL) {
      // A file system without RENAME_NOREPLACE: a hard link refuses an existing name just as well.
      if (::linkat(folder, part.c_str(), folder, candidate.c_str(), 0) == 0) {
        ::unlinkat(folder, part.c_str(), 0);
        return candidate;
      }
    }
    if (errno != EEXIST) ThrowIoError("Cannot store", folderPath / candidate, errno);
  }
  ThrowIoError("Cannot store", folderPath / name, EEXIST);
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return "[Attached files: " + text + "]";
}

}  // namespace

AttachmentDownloader::AttachmentDownloader(platform::http::HttpTransport& transport, core::TokenStore& tokens,
                                           std::string serverUrl, platform::logging::Logger logger,
                                           AttachmentLimits limits)
    : transport_(&transport), tokens_(&tokens), log_(std::move(logger)), limits_(limits) {
  // The attachment path is rooted: it replaces whatever path the server URL has.
  if (auto parsed = platform::http::HttpUrl::Parse(serverUrl))
    origin_ = parsed->Scheme + "://" + parsed->HostHeader();
}

std::string AttachmentDownloader::NameCandidate(std::string_view name, int n) {
  if (n <= 1) return std::string(name);
  const auto dot = name.rfind('.');
  const auto stem = name.substr(0, dot);
  const auto extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  return std::string(stem) + "-" + std::to_string(n) + std::string(extension);
}

std::string AttachmentDownloader::ChooseFileName(const std::optional<std::string>& suggested,
                                                 std::string_view id) {
  if (suggested && !IsBlank(*suggested) && !EscapesFolder(*suggested) && !HasControlCharacter(*suggested) &&
      suggested->size() <= MaxNameBytes && platform::text::IsValidUtf8(*suggested))
    return *suggested;
  std::string name(FallbackPrefix);
  for (char c : id.substr(0, 8)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    name += plain ? c : '_';
  }
  return name;
}

core::Text AttachmentDownloader::WithLaunchNote(const core::Text& prompt,
                                                const std::vector<std::string>& names) {
  if (names.empty()) return prompt;
  if (!prompt || prompt->empty()) return Joined(names);
  return *prompt + "\n\n" + Joined(names);
}

std::string AttachmentDownloader::WithInputNote(std::string text, const std::vector<std::string>& names) {
  if (names.empty()) return text;
  return text + "\n\n" + Joined(names);
}

asio::awaitable<std::vector<std::string>> AttachmentDownloader::DownloadAttachmentsAsync(
    fs::path worktreePath, std::vector<std::string> ids) {
  const fs::path folderPath = worktreePath / FolderName;
  const UniqueFd folder = OpenAttachmentFolder(worktreePath);
  // The transport opens the body file on its own thread by path; through the opened folder's descriptor
  // that path cannot be redirected by a link swapped in meanwhile.
  const fs::path folderViaFd = "/proc/self/fd/" + std::to_string(folder.get());
  std::vector<std::string> stored;
  std::uint64_t storedBytes = 0;
  for (const auto& id : ids) {
    try {
      platform::http::HttpClient client(*transport_);
      if (const auto tokens = co_await tokens_->GetValidTokensAsync(); tokens && tokens->AccessToken())
        client.SetBearerToken(*tokens->AccessToken());
      if (origin_.empty()) throw platform::HttpRequestError("The server URL is not an absolute URL.");
      auto request =
          platform::http::HttpRequest::Get(origin_ + "/api/attachments/" + platform::text::PercentEncode(id));
      request.Redirects = platform::http::RedirectPolicy::FollowSafely;
      request.MaxFileBytes = std::min(limits_.MaxFileBytes, limits_.MaxTotalBytes - storedBytes);
      PartFile part(folder.get(), ".part-" + RandomHex());
      const auto response =
          co_await client.DownloadToFileAsync(std::move(request), folderViaFd / part.Name());
      if (!response.IsSuccessStatusCode()) {
        LogAttachmentNotFound(log_, LogSafeText(id), response.StatusCode);
        continue;
      }
      const auto suggested = response.ContentDispositionFileName();
      if (suggested && EscapesFolder(*suggested)) LogAttachmentPathEscape(log_, LogSafeText(*suggested));
      const std::string name = Publish(folder.get(), part.Name(), ChooseFileName(suggested, id), folderPath);
      part.Published();
      storedBytes += response.FileLength;
      stored.push_back(std::string(FolderName) + "/" + name);
    } catch (...) {
      LogAttachmentError(log_, std::current_exception(), LogSafeText(id));
    }
  }
  co_return stored;
}

}  // namespace morvantel::daemon
