/*
 * Each test gets a new fixture, and its members are built in the order they are declared. The
 * temporary folder comes first, then the environment overrides that point HOME and
 * MORVANTEL_CONFIG_DIR into it, then the clock, loop, certificates, servers and transport. The
 * TokenStore comes last, because it needs the clock, transport and log capture already built. The
 * constructor clears AppConfig and pins the clock, and the destructor clears AppConfig again so
 * that no resolution carries into the next test. Tests drive coroutines with Run on io_ and point
 * the store at a server with UseServerUrl.
 */
#pragma once
// What the token store and authenticated-client tests share: a configuration folder (and HOME) in a temporary
// folder, MORVANTEL_URL unset and no resolved server URL, a hand-moved clock, the loop, one transport that
// trusts a test CA, a plain and a TLS loopback server, the store's log lines, and helpers to write and read
// token files.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <boost/asio/io_context.hpp>

#include "Morvantel.Cli.Core/Auth/TokenStore.h"
#include "Morvantel.Cli.Core/Config/AppConfig.h"
#include "Morvantel.Cli.Core/Json/MorvantelJsonContext.h"
#include "Morvantel.Platform/Async/Clock.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Http/HttpTransport.h"
#include "Support/CapturingLogSink.h"
#include "Support/ScopedEnvironment.h"
#include "Support/TempDir.h"
#include "Support/TestCertificates.h"
#include "Support/TestHttpServer.h"

namespace morvantel::core::testing {

namespace asio = boost::asio;
using morvantel::testing::ScopedEnvironment;
using morvantel::testing::ScriptedResponse;
using morvantel::testing::TempDir;
using morvantel::testing::TestCertificates;
using morvantel::testing::TestHttpServer;

// Assigning Headers replaces whatever WithStatus put there, so the answer carries only Location;
// tests pair it with 3xx codes to see whether a request follows it.
inline ScriptedResponse Redirect(int status, std::string location) {
  auto response = ScriptedResponse::WithStatus(status);
  response.Headers = {{"Location", std::move(location)}};
  return response;
}

// A 200 answer that the test server holds back for `delay`, which keeps a request in flight long
// enough for concurrent callers, cancellations or a request timeout.
inline ScriptedResponse Delayed(std::string body, std::chrono::milliseconds delay) {
  auto response = ScriptedResponse::Ok(std::move(body));
  response.Delay = delay;
  return response;
}

// Keeps only the permission bits (mask 07777, so an owner-only file reads 0600), and gives 0 when
// stat fails, so a missing file fails the comparison instead of throwing.
inline mode_t ModeOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

class AuthFixture : public ::testing::Test {
 protected:
  // The clock is pinned to 1'900'000'000 seconds after the epoch, so every expiry built from Now()
  // is the same on each run.
  AuthFixture() {
    AppConfig::ResetForTests();
    clock_.SetUtc(std::chrono::system_clock::time_point(std::chrono::seconds(1'900'000'000)));
  }
  ~AuthFixture() override { AppConfig::ResetForTests(); }

  // Drives io_ until `task` finishes and returns its value; an exception thrown inside reaches the
  // caller, which every EXPECT_THROW around Run relies on.
  template <class T>
  T Run(asio::awaitable<T> task) {
    return platform::BlockOn(io_, std::move(task));
  }

  // The manual clock's time in the store's date type; tests write expiries relative to it, for
  // example Now().AddSeconds(-10) for tokens already expired.
  DateTimeOffset Now() const { return DateTimeOffset::FromSysTime(clock_.UtcNow()); }

  // The values are fixed so that tests can search logs, errors and bodies for them; the refresh
  // token holds +, / and = so that form encoding shows up in a request body.
  static StoredTokens Tokens(DateTimeOffset expiresAt, Text provider = std::string("GitHubApp")) {
    return StoredTokens({.AccessToken = std::string("access-old"),
                         .RefreshToken = std::string("refresh-old+/="),
                         .ExpiresAt = expiresAt,
                         .GitHubUsername = std::string("octo"),
                         .Provider = std::move(provider),
                         .Auth0Domain = std::nullopt,
                         .ClientId = std::nullopt});
  }
  // Tokens for the identity provider on the TLS server.
  StoredTokens Auth0Tokens(DateTimeOffset expiresAt) const {
    // Same values with provider "Auth0", plus the domain and client id that a renewal through the
    // identity provider needs.
    auto values = Tokens(expiresAt, std::string("Auth0")).ToValues();
    // The domain is host and port of the TLS loopback server, so that renewal goes over HTTPS and
    // is trusted through the test CA.
    values.Auth0Domain = "127.0.0.1:" + std::to_string(tlsServer_.Port());
    values.ClientId = std::string("client-1");
    return StoredTokens(std::move(values));
  }
  // Serializes with the application's JSON context, giving the form a token file takes on disk.
  static std::string Json(const StoredTokens& tokens) {
    return MorvantelJsonContext::Default().StoredTokens().Serialize(tokens);
  }

  // The same folder that MORVANTEL_CONFIG_DIR names and the store's ConfigDir option receives, so
  // files written here are the ones the store reads.
  std::filesystem::path ConfigDir() const { return dir_ / "config"; }
  // Each profile has its own tokens/<profile>.json; LegacyFile is the single tokens.json that the
  // renewal test expects to be moved into the profile file.
  std::filesystem::path ProfileFile(const std::string& profile = "default") const {
    return ConfigDir() / "tokens" / (profile + ".json");
  }
  std::filesystem::path LegacyFile() const { return ConfigDir() / "tokens.json"; }
  void WriteConfig(const std::string& json) const { dir_.Write("config/config.json", json); }
  void WriteProfile(const std::string& content, const std::string& profile = "default") const {
    dir_.Write("config/tokens/" + profile + ".json", content);
  }
  void WriteLegacy(const std::string& content) const { dir_.Write("config/tokens.json", content); }
  std::string ReadProfile(const std::string& profile = "default") const {
    return dir_.Read("config/tokens/" + profile + ".json");
  }
  // A file that does not parse fails the test, but tokens at Now() are still returned so that the
  // caller's remaining comparisons can run.
  StoredTokens ReadProfileTokens(const std::string& profile = "default") const {
    auto read = MorvantelJsonContext::Default().StoredTokens().Deserialize(ReadProfile(profile));
    EXPECT_TRUE(read.has_value());
    return read.value_or(Tokens(Now()));
  }
  // Replaces the whole active resolution with one that holds only this server URL; std::nullopt
  // leaves no resolved URL.
  void UseServerUrl(std::optional<std::string> url) {
    ResolvedProfile resolution;
    resolution.ServerUrl = std::move(url);
    AppConfig::SetActiveResolutionForTests(std::move(resolution));
  }

  // Declared first because every path and environment override below is derived from it, and
  // members are destroyed in reverse order.
  TempDir dir_;
  ScopedEnvironment home_{"HOME", (dir_ / "home").string()};
  ScopedEnvironment configDirEnv_{"MORVANTEL_CONFIG_DIR", (dir_ / "config").string()};
  // Unset for the duration of the test so the surrounding environment cannot choose the server;
  // tests call Set on it to exercise the fallback.
  ScopedEnvironment serverUrlEnv_{"MORVANTEL_URL", std::nullopt};
  platform::ManualClock clock_;
  // Collects the lines meant for the user, from the store here and from the extensions in derived
  // fixtures, so tests can compare them exactly.
  std::vector<std::string> errorLines_;
  asio::io_context io_;
  TestCertificates certificates_;
  TestHttpServer server_;
  // Serves HTTPS with the generated certificate and must come after certificates_; transport_
  // trusts that certificate through ExtraCaFile.
  TestHttpServer tlsServer_{
      TestHttpServer::TlsFiles{certificates_.CertificateFile(), certificates_.KeyFile()}};
  platform::http::HttpTransport transport_{
      platform::http::HttpTransportOptions{.ExtraCaFile = certificates_.CaFile()}};
  morvantel::testing::CapturedLogs logs_;
  // Built last because it uses io_, transport_, clock_ and logs_; user lines go to errorLines_ and
  // log entries go to logs_ under TokenStore::LogCategory.
  TokenStore store_{
      io_.get_executor(), transport_,
      TokenStoreOptions{.ConfigDir = ConfigDir(),
                        .Clock = &clock_,
                        .WriteLine = [this](std::string_view line) { errorLines_.emplace_back(line); },
                        .Log = logs_.CreateLogger(TokenStore::LogCategory)}};
};

}  // namespace morvantel::core::testing
