#pragma once
// Downloads the files that the server attached to a launch or to typed input into the `.attached` folder of
// the agent's worktree, where the agent program can read them, and names them for the prompt.
//
// Each attachment is a GET of "/api/attachments/<id>" at the root of the server's address (the id
// percent-encoded as one path segment), with the stored access token as bearer when there is one, asked
// afresh per id. The body streams to disk as it arrives, into a hidden temporary file of the folder that is
// renamed to its final name only once complete (never over an existing entry), so a failed download leaves
// nothing behind and memory stays flat whatever the size. Disk is bounded too (AttachmentLimits): a
// download is cut where it would pass the cap of one attachment, or what is left of the cap of all the
// attachments of one launch or input together; its partial file is removed, and the others go on as after
// any failed download.
//
// Names: the server's Content-Disposition file name when it is a plain name; one with a path separator,
// "." or "..", a control character or an overlong one is replaced by "attachment-" and the id's first
// (up to) eight characters. A taken name gets "-2", "-3", ... before its last extension.
//
// The folder must be a real folder inside the worktree: a symbolic link there (which a checkout or the
// agent itself could plant to point at ~/.ssh) fails the whole call, and every file is created relative to
// the opened folder with O_EXCL|O_NOFOLLOW, so nothing is written through a link.
//
// Logs go to the logger given (the orchestrator's), under its events. Lives on the loop of its caller; one
// download at a time per worktree (the hub link runs launches and inputs one after another).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "Morvantel.Cli.Core/Auth/TokenStore.h"
#include "Morvantel.Cli.Core/Records/RecordKinds.h"
#include "Morvantel.Platform/Http/HttpTransport.h"
#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::daemon {

struct AttachmentLimits {
  // One attachment.
  std::uint64_t MaxFileBytes = 256ull * 1024 * 1024;
  // The attachments of one call (one launch or one input) together.
  std::uint64_t MaxTotalBytes = 1024ull * 1024 * 1024;
};

class AttachmentDownloader {
 public:
  static constexpr std::string_view FolderName = ".attached";
  // Longer names (in bytes) are replaced by the generated one, which leaves room for a suffix.
  static constexpr std::size_t MaxNameBytes = 200;

  // `serverUrl` is the server's absolute URL (any path part of it is not used). The transport and the token
  // store must outlive this object.
  AttachmentDownloader(platform::http::HttpTransport& transport, core::TokenStore& tokens,
                       std::string serverUrl, platform::logging::Logger logger, AttachmentLimits limits = {});

  // Downloads each id in order into `<worktreePath>/.attached` and returns ".attached/<name>" for each file
  // stored. A failing attachment is logged and skipped; only a failure to create or open the folder (a
  // symbolic link there included, or a worktree that is gone: it is never made again) or to write its
  // `.gitignore` ("*\n", written when absent) fails the call, before any request.
  boost::asio::awaitable<std::vector<std::string>> DownloadAttachmentsAsync(
      std::filesystem::path worktreePath, std::vector<std::string> ids);

  // The note for a launch prompt: prompt + "\n\n[Attached files: a, b]", or the note alone (without the line
  // breaks) when the prompt is absent or empty; the prompt unchanged when there are no names.
  static core::Text WithLaunchNote(const core::Text& prompt, const std::vector<std::string>& names);
  // The note for typed input: text + "\n\n[Attached files: a, b]", nothing trimmed.
  static std::string WithInputNote(std::string text, const std::vector<std::string>& names);

  // The name that attachment `id` is stored under, before a suffix: `suggested` when it is a plain file
  // name, else "attachment-" and the first (up to) eight characters of the id, with any character outside
  // letters, digits, "-", "_" and "." replaced by "_".
  static std::string ChooseFileName(const std::optional<std::string>& suggested, std::string_view id);
  // Candidate `n` (1, 2, ...) for `name`: the name itself, then stem + "-" + n + extension, the extension
  // running from the last dot ("archive.tar.gz" → "archive.tar-2.gz", ".env" → "-2.env").
  static std::string NameCandidate(std::string_view name, int n);

 private:
  platform::http::HttpTransport* transport_;
  core::TokenStore* tokens_;
  std::string origin_;  // "scheme://host[:port]" of the server URL
  platform::logging::Logger log_;
  AttachmentLimits limits_;
};

}  // namespace morvantel::daemon
