/*
 * Runs AttachmentDownloader against a local test HTTP server, with a token store reading token
 * files from a temporary config folder. Each download runs to the end on the fixture's io_context.
 * Results are paths of the form ".attached/<name>" in id order, and skipped ids are left out.
 * Files are checked on disk and log lines are picked out by event name. The last test covers the
 * static helpers that add the list of stored files to a launch prompt or to typed input.
 */
#include "Morvantel.Cli.Daemon/Bridge/AttachmentDownloader.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Support/AsyncTesting.h"
#include "Support/CapturingLogSink.h"
#include "Support/ScopedEnvironment.h"
#include "Support/TempDir.h"
#include "Support/TestHttpServer.h"

namespace morvantel::daemon {
namespace {

namespace fs = std::filesystem;
namespace mt = morvantel::testing;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One Content-Disposition header, the only place the server's file name comes from.
Headers Named(const std::string& disposition) {
  return {{"Content-Disposition", disposition}};
}

// Sorted, so comparisons do not depend on the order the directory is listed in.
std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Kilobytes of a "VmRSS:"-like line of /proc/self/status.
long StatusKilobytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  // No such field: -1, which the callers' assertions reject.
  return -1;
}

// A downloader against the test HTTP server, with the token store's files in a temporary folder. The server
// URL carries a path part, which the rooted attachment path must replace.
class AttachmentDownloaderTest : public ::testing::Test {
 protected:
  // Members are set up in declaration order, so the environment is set before the token store, and
  // the server is listening before its BaseUrl goes into the downloader.
  AttachmentDownloaderTest()
      : home_("HOME", (temp_ / "home").string()),
        configDir_("MORVANTEL_CONFIG_DIR", (temp_ / "config").string()),
        tokens_(io_.get_executor(), http_, {.ConfigDir = temp_ / "config"}),
        downloader_(http_, tokens_, server_.BaseUrl() + "/tenant/app/", logs_.CreateLogger(Category)) {
    // Only the worktree is created; the downloader must create .attached itself.
    fs::create_directories(Worktree());
  }

  fs::path Worktree() const { return temp_ / "worktree"; }
  fs::path Folder() const { return Worktree() / ".attached"; }

  std::vector<std::string> Download(std::vector<std::string> ids) {
    return platform::BlockOn(io_, downloader_.DownloadAttachmentsAsync(Worktree(), std::move(ids)));
  }
  // FailureOf turns a failed download into an exception_ptr, for tests where the call as a whole
  // must fail.
  std::exception_ptr DownloadFailure(std::vector<std::string> ids) {
    return platform::BlockOn(io_,
                             mt::FailureOf(downloader_.DownloadAttachmentsAsync(Worktree(), std::move(ids))));
  }

  // The path is relative to temp_, so the file lands in the config folder the token store was
  // given.
  void WriteToken(const std::string& accessToken) const {
    temp_.Write(
        "config/tokens/default.json",
        R"({"access_token":")" + accessToken +
            R"(","refresh_token":"r","expires_at":"2999-01-01T00:00:00+00:00","github_username":"me"})");
  }

  std::vector<mt::CapturedLogEntry> Lines(std::string_view eventName) const {
    return logs_.Sink().WithEvent(eventName);
  }

  static constexpr std::string_view Category = "Morvantel.Cli.Daemon.Agents.AgentOrchestrator";

  mt::TempDir temp_;
  mt::ScopedEnvironment home_;
  mt::ScopedEnvironment configDir_;
  boost::asio::io_context io_;
  platform::http::HttpTransport http_;
  core::TokenStore tokens_;
  mt::CapturedLogs logs_;
  mt::TestHttpServer server_;
  AttachmentDownloader downloader_;
};

TEST_F(AttachmentDownloaderTest, StoresEachAttachmentUnderTheServersNameMadeUniqueInIdOrder) {
  struct Case {
    std::string id;
    mt::ScriptedResponse response;
    std::string stored;  // empty: skipped
  };
  fs::create_directories(Folder());
  std::ofstream(Folder() / "archive.tar.gz") << "old";
  fs::create_directories(Folder() / "taken-by-a-folder.txt");
  // Names clash in call order: report.txt, then report-2 and report-3 (the 404 takes no name); the
  // suffix goes before the last extension (archive.tar-2.gz); ".env" has an empty stem and becomes
  // "-2.env"; a folder takes a name as a file does. With no disposition the name is "attachment-"
  // plus the id's first 8 characters, or the whole id if shorter.
  const Case cases[] = {
      {"id-report-1", mt::ScriptedResponse::Ok("r1", Named(R"(attachment; filename="report.txt")")),
       "report.txt"},
      {"id-report-2", mt::ScriptedResponse::Ok("r2", Named("attachment; filename=report.txt")),
       "report-2.txt"},
      {"id-missing", mt::ScriptedResponse::WithStatus(404, "no such attachment"), ""},
      {"id-report-3", mt::ScriptedResponse::Ok("r3", Named(R"(attachment; filename="report.txt")")),
       "report-3.txt"},
      {"id-archive", mt::ScriptedResponse::Ok("tgz", Named(R"(attachment; filename="archive.tar.gz")")),
       "archive.tar-2.gz"},
      {"id-dotfile", mt::ScriptedResponse::Ok("e", Named(R"(attachment; filename=".env")")), ".env"},
      {"id-dotfile-2", mt::ScriptedResponse::Ok("e2", Named(R"(attachment; filename=".env")")), "-2.env"},
      {"id-star",
       mt::ScriptedResponse::Ok(
           "n", Named(R"(attachment; filename="x.txt"; filename*=UTF-8''na%C3%AFve%20file.txt)")),
       "naïve file.txt"},
      {"id-encoded-word",
       mt::ScriptedResponse::Ok("w", Named(R"(attachment; filename="=?utf-8?B?w6nDqS50eHQ=?=")")), "éé.txt"},
      {"id-folder", mt::ScriptedResponse::Ok("f", Named(R"(attachment; filename="taken-by-a-folder.txt")")),
       "taken-by-a-folder-2.txt"},
      {"0123456789abcdef", mt::ScriptedResponse::Ok("plain"), "attachment-01234567"},
      {"abc", mt::ScriptedResponse::Ok("short"), "attachment-abc"},
      {"abc", mt::ScriptedResponse::Ok("short again"), "attachment-abc-2"},
  };
  std::vector<std::string> ids;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    // The server answers in queue order, so each response is matched to its id by position: one
    // request per id, in id order.
    server_.Enqueue(c.response);
    ids.push_back(c.id);
    if (!c.stored.empty()) expected.push_back(".attached/" + c.stored);
  }

  EXPECT_EQ(Download(ids), expected);

  for (const auto& c : cases) {
    if (c.stored.empty()) continue;
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(FileBytes(Folder() / c.stored), c.response.Body);
  }
  // A file that was already there is never overwritten.
  EXPECT_EQ(FileBytes(Folder() / "archive.tar.gz"), "old");
  EXPECT_EQ(FileBytes(Folder() / ".gitignore"), "*\n");
  // A 404 is a warning of its own kind and is not logged as a download error.
  const auto missing = Lines("LogAttachmentNotFound");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].Message, "Failed to download attachment id-missing: 404");
  EXPECT_EQ(missing[0].Level, platform::logging::LogLevel::Warning);
  EXPECT_TRUE(Lines("LogAttachmentError").empty());
}

TEST_F(AttachmentDownloaderTest, NamesThatCouldLeaveTheFolderOrForgeTextFallBackToTheGeneratedName) {
  struct Case {
    std::string id;
    std::string disposition;
    std::string stored;
    bool escapeLogged;
  };
  // The fallback name takes up to 8 characters of the id and replaces characters not allowed in a
  // name with '_' ("../a b?c#" gives ".._a_b_c"). The escape event is logged only for names with
  // path parts, not for control characters, blank names or names that are too long.
  const Case cases[] = {
      {"up-and-out", R"(attachment; filename="../../x.txt")", "attachment-up-and-o", true},
      {"dotdot-id", R"(attachment; filename="..")", "attachment-dotdot-i", true},
      {"dot-id", R"(attachment; filename=".")", "attachment-dot-id", true},
      {"backslash", R"(attachment; filename*=UTF-8''..%5C..%5Cx.txt)", "attachment-backslas", true},
      {"star-up", R"(attachment; filename*=UTF-8''..%2Fkeys)", "attachment-star-up", true},
      {"cr", R"(attachment; filename*=UTF-8''a%0D%21rm.txt)", "attachment-cr", false},
      {"c1", R"(attachment; filename*=UTF-8''a%C2%85b.txt)", "attachment-c1", false},
      {"blank", R"(attachment; filename="   ")", "attachment-blank", false},
      {"long", "attachment; filename=\"" + std::string(300, 'n') + ".txt\"", "attachment-long", false},
      {"../a b?c#", R"(attachment; filename="..")", "attachment-.._a_b_c", true},
  };
  std::vector<std::string> ids;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    // The body is the id itself, so each file's content shows which case ended up where.
    server_.Enqueue(mt::ScriptedResponse::Ok(c.id, Named(c.disposition)));
    ids.push_back(c.id);
    expected.push_back(".attached/" + c.stored);
  }

  EXPECT_EQ(Download(ids), expected);

  for (const auto& c : cases) EXPECT_EQ(FileBytes(Folder() / c.stored), c.id) << c.stored;
  for (const auto& outside : {temp_.Path() / "x.txt", Worktree() / "x.txt", temp_.Path() / "keys"})
    EXPECT_FALSE(fs::exists(outside)) << outside;
  // The .gitignore is the one entry beyond the cases, so no other file was written.
  EXPECT_EQ(Entries(Folder()).size(), std::size(cases) + 1);  // and the .gitignore
  const auto escapes = Lines("LogAttachmentPathEscape");
  ASSERT_EQ(escapes.size(),
            static_cast<std::size_t>(std::count_if(std::begin(cases), std::end(cases),
                                                   [](const Case& c) { return c.escapeLogged; })));
  EXPECT_EQ(escapes[0].Message, "Attachment filename would escape directory: ../../x.txt");
  // The id travels as one path segment, whatever it holds.
  EXPECT_EQ(server_.Requests().back().Target, "/api/attachments/..%2Fa%20b%3Fc%23");
}

TEST_F(AttachmentDownloaderTest, AsksForTheRootPathWithTheTokenReadAfreshForEveryId) {
  // The token appears while the first request is being answered: the second must carry it.
  server_.SetHandler([this](const mt::RecordedRequest&) {
    WriteToken("token-2");
    return mt::ScriptedResponse::Ok("body");
  });

  // No token file exists when the first request is sent, so it goes without Authorization; the
  // handler writes one while answering it.
  EXPECT_EQ(Download({"first", "second"}).size(), 2u);

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Method, "GET");
  EXPECT_EQ(requests[0].Target, "/api/attachments/first");
  EXPECT_EQ(requests[0].Header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[1].Target, "/api/attachments/second");
  // The second request carries the new token, so the store is read again for each id.
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer token-2");
}

TEST_F(AttachmentDownloaderTest, FailedDownloadLeavesNoFileAndTheOthersStillArrive) {
  server_.Enqueue(
      mt::ScriptedResponse::Failing(mt::ScriptedResponse::Fault::CloseMidBody, 10, std::string(1000, 'x')));
  server_.Enqueue(mt::ScriptedResponse::Failing(mt::ScriptedResponse::Fault::ResetBeforeResponse));
  server_.Enqueue(mt::ScriptedResponse::Ok("whole", Named(R"(attachment; filename="report.txt")")));

  EXPECT_EQ(Download({"cut-short", "reset", "whole"}), (std::vector<std::string>{".attached/report.txt"}));

  // The connection closed mid-body leaves no partial file behind.
  EXPECT_EQ(Entries(Folder()), (std::vector<std::string>{".gitignore", "report.txt"}));
  const auto errors = Lines("LogAttachmentError");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].Message, "Error downloading attachment cut-short");
  EXPECT_FALSE(errors[0].Exception.empty());
}

// This downloader's URL has no path part.
TEST_F(AttachmentDownloaderTest, DownloadsPastTheirCapAreCutTheirFilesRemovedAndTheOthersStillArrive) {
  // Small caps: 1000 bytes an attachment, 2500 bytes for the call.
  AttachmentDownloader capped(http_, tokens_, server_.BaseUrl(), logs_.CreateLogger(Category),
                              {.MaxFileBytes = 1000, .MaxTotalBytes = 2500});
  const auto body = [](std::size_t bytes, bool chunked, const std::string& name) {
    auto response = mt::ScriptedResponse::Ok(std::string(bytes, 'x'), Named("attachment; filename=" + name));
    // Chunked: no length is announced, so only the bytes themselves can pass the cap.
    response.Chunked = chunked;
    response.ChunkSize = 100;
    return response;
  };
  struct Case {
    std::string id;
    mt::ScriptedResponse response;
    bool stored;
  };
  // Running total: a stores 600; b is over the 1000 cap with no length given; c announces 5000 and
  // is refused; d stores exactly 1000 (1600 in all); e needs 1000 but only 900 are left; f fits
  // exactly, reaching 2500.
  const Case cases[] = {
      {"a-600", body(600, false, "a.bin"), true},
      {"b-one-over-unannounced", body(1001, true, "b.bin"), false},
      {"c-announced-over", body(5000, false, "c.bin"), false},
      {"d-at-the-cap", body(1000, true, "d.bin"), true},
      // 1600 stored: 900 left for the call.
      {"e-over-what-is-left", body(1000, true, "e.bin"), false},
      {"f-what-is-left", body(900, false, "f.bin"), true},
  };
  std::vector<std::string> ids;
  // '.' sorts before letters, so the sorted listing starts with .gitignore.
  std::vector<std::string> expected{".gitignore"};
  std::vector<std::string> names;
  for (const auto& c : cases) {
    server_.Enqueue(c.response);
    ids.push_back(c.id);
    if (c.stored) {
      expected.push_back(c.id.substr(0, 1) + ".bin");
      names.push_back(".attached/" + c.id.substr(0, 1) + ".bin");
    }
  }
  EXPECT_EQ(platform::BlockOn(io_, capped.DownloadAttachmentsAsync(Worktree(), ids)), names);
  // No partial file stays behind.
  EXPECT_EQ(Entries(Folder()), expected);
  std::vector<std::string> failed;
  for (const auto& line : Lines("LogAttachmentError")) failed.push_back(line.Message);
  EXPECT_EQ(failed, (std::vector<std::string>{"Error downloading attachment b-one-over-unannounced",
                                              "Error downloading attachment c-announced-over",
                                              "Error downloading attachment e-over-what-is-left"}));
}

TEST_F(AttachmentDownloaderTest, AttachmentFolderMustBeARealFolderOfTheWorktree) {
  const fs::path victim = temp_ / "victim";
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  // A link to another folder, a dangling link and a plain file in the folder's place: each must
  // fail.
  const Case cases[] = {
      {"a link to another folder", [&] { fs::create_directory_symlink(victim, Folder()); }},
      {"a dangling link", [&] { fs::create_directory_symlink(temp_ / "nowhere", Folder()); }},
      {"a file", [&] { std::ofstream(Folder()) << "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs the folder's place empty and a victim folder that is empty.
    fs::remove_all(Folder());
    fs::remove_all(victim);
    fs::create_directories(victim);
    c.plant();
    server_.Enqueue(mt::ScriptedResponse::Ok("key", Named(R"(attachment; filename="authorized_keys")")));

    const auto failure = DownloadFailure({"id"});
    // The whole call fails with IoError, rather than skipping one attachment.
    EXPECT_TRUE(mt::Holds<platform::IoError>(failure));
    EXPECT_TRUE(fs::is_empty(victim));
    EXPECT_FALSE(fs::exists(temp_ / "nowhere"));
  }
  // The folder is checked before any request: none reached the server.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(AttachmentDownloaderTest, GitIgnoreIsWrittenOnceAndALinkInItsPlaceIsNotFollowed) {
  server_.SetHandler([](const mt::RecordedRequest&) { return mt::ScriptedResponse::Ok("b"); });
  Download({"first"});
  EXPECT_EQ(FileBytes(Folder() / ".gitignore"), "*\n");
  // A .gitignore that already exists is kept as it is.
  std::ofstream(Folder() / ".gitignore") << "mine\n";
  Download({"second"});
  EXPECT_EQ(FileBytes(Folder() / ".gitignore"), "mine\n");

  const fs::path outside = temp_ / "outside.txt";
  std::ofstream(outside) << "untouched";
  fs::remove(Folder() / ".gitignore");
  fs::create_symlink(outside, Folder() / ".gitignore");
  // The download still succeeds, and the file outside the folder that the link points to is left
  // unchanged.
  EXPECT_EQ(Download({"third"}).size(), 1u);
  EXPECT_EQ(FileBytes(outside), "untouched");
}

TEST_F(AttachmentDownloaderTest, HundredMegabyteFileStreamsToDiskInFlatMemory) {
  constexpr std::size_t Size = 100 * 1024 * 1024;
  mt::ScriptedResponse big;
  big.GeneratedBodyBytes = Size;
  big.Headers = Named(R"(attachment; filename="big.bin")");
  server_.Enqueue(big);
  // The peak resident size is reset, so what is read afterwards is this download's peak alone.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // The starting resident size is read before the download.
  const long before = StatusKilobytes("VmRSS:");
  ASSERT_GT(before, 0);

  EXPECT_EQ(Download({"big"}), (std::vector<std::string>{".attached/big.bin"}));

  const long peak = StatusKilobytes("VmHWM:");
  // Well below the file's 100 MiB: a body held in memory on the way would show whole.
  EXPECT_LT(peak - before, 32 * 1024) << "before " << before << " kB, peak " << peak << " kB";
  std::error_code noFile;
  // With an error_code, a missing file gives the error value instead of throwing, so the
  // comparison simply fails.
  EXPECT_EQ(fs::file_size(Folder() / "big.bin", noFile), Size);
}

TEST(AttachmentNoteTest, NamesTheStoredFilesAfterThePromptOrTheTypedText) {
  const std::vector<std::string> two{".attached/a.png", ".attached/b.txt"};
  const std::vector<std::string> none;
  struct Case {
    core::Text prompt;
    std::vector<std::string> names;
    core::Text launch;
    std::string input;
  };
  // A prompt is followed by a blank line and the note. An empty or absent prompt gives the note
  // alone for the launch, but the input form still starts with "\n\n". With no files the prompt is
  // returned as it is, and an absent prompt stays absent.
  const Case cases[] = {
      {"fix it", two, "fix it\n\n[Attached files: .attached/a.png, .attached/b.txt]",
       "fix it\n\n[Attached files: .attached/a.png, .attached/b.txt]"},
      {"", {".attached/a.png"}, "[Attached files: .attached/a.png]", "\n\n[Attached files: .attached/a.png]"},
      {std::nullopt, {".attached/a.png"}, "[Attached files: .attached/a.png]", ""},
      {"fix it", none, "fix it", "fix it"},
      {std::nullopt, none, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt.value_or("<absent>"));
    EXPECT_EQ(AttachmentDownloader::WithLaunchNote(c.prompt, c.names), c.launch);
    // WithInputNote takes the text itself, so it is checked only where a prompt exists.
    if (c.prompt) {
      EXPECT_EQ(AttachmentDownloader::WithInputNote(*c.prompt, c.names), c.input);
    }
  }
}

}  // namespace
}  // namespace morvantel::daemon
