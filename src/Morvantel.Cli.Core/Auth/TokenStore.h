#pragma once
// The stored credentials of each profile, shared with the command-line tool: one token file per profile under
// "<config dir>/tokens/", the older "<config dir>/tokens.json" from before profiles, and their renewal
// through the identity provider ("Auth0", POST "https://<domain>/oauth/token" with a form) or the server
// ("GitHubApp", POST "<server>/auth/refresh" with the expired token in a JSON body).
//
// Nothing is cached between calls: every operation reads the profiles file and the token files afresh, so a
// sign-in, sign-out or profile switch made by the tool counts at the next call. The one state held is the
// renewal in flight per profile: a caller that finds expired tokens while a renewal of that profile runs
// waits for it and gets its result (or its error), so one process never spends a refresh token twice.
// The renewal runs apart from its callers: one whose coroutine is cancelled stops waiting
// (OperationCanceledError) and leaves the renewal, and the others waiting for it, alone.
//
// Whose tokens: without `TokenStoreOptions::Server`, the profiles file's active profile's, as the tool reads
// them. With it (the daemon), only tokens issued for that server are presented or renewed, wherever the
// server was chosen from: those of the first profile whose `server_url` has the server's origin (UrlOrigin:
// scheme, host and port), trying `TokenServer::Profile` first, then the active profile, then the others in
// the file's order. No such profile: no tokens (and no renewal). The older "tokens.json" stands in for the
// active profile only. The profiles file is read afresh each time, so switching the active profile among
// profiles of the same server counts at the next call; a renewed token is saved under the profile it was
// loaded for, and the server refresh goes to the server itself.
//
// Files: the `tokens` folder is created 0700; a token file is written through a temporary file of its own
// (unique per writer, O_EXCL|O_NOFOLLOW, 0600) that is renamed over the target, so readers see the old or the
// new whole file. Existing token files are read whatever their permissions.
//
// The one line logged here: a warning to `TokenStoreOptions::Log` for each renewal that fails and so gives
// none (the status, "not a token", or why no answer came), since the caller then goes on without a token.
// Nothing else is logged or printed, and neither a log line nor an error text holds a token (the HTTP
// errors name only the origin).
//
// Threads: the renewals in flight live on `executor`. GetValidTokensAsync may be awaited from any executor:
// its work hops to `executor` and the caller resumes on its own. The other operations hold no state and run
// on the caller's executor. All of them block on small file reads and writes. None takes a cancellation
// token (a caller's wait ends when its coroutine is cancelled); a renewal waits at most the transport's
// request time-out, or until CloseAsync. The transport must outlive the store.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "Morvantel.Cli.Core/Config/ProfileConfig.h"
#include "Morvantel.Cli.Core/Config/StandardError.h"
#include "Morvantel.Cli.Core/Records/TokenRecords.h"
#include "Morvantel.Platform/Async/Clock.h"
#include "Morvantel.Platform/Async/TaskGroup.h"
#include "Morvantel.Platform/Http/HttpTransport.h"
#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::core {

// A profile name that cannot name a token file. `what()` is one of the three fixed texts.
class InvalidProfileNameError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
  static constexpr std::string_view ParameterName = "profile";
};

// The server whose tokens a store hands out (see TokenStore).
struct TokenServer {
  std::string Url;
  // The profile that chose this server by name (MORVANTEL_PROFILE), tried before the active one.
  std::optional<std::string> Profile;
};

struct TokenStoreOptions {
  // The configuration folder; when unset, PathHelpers::ConfigDir() (and the profiles file of AppConfig).
  std::optional<std::filesystem::path> ConfigDir;
  // UTC "now" for expiry and renewed expiry times.
  const platform::IClock* Clock = &platform::SystemClock::Instance();
  // Receives the warnings that loading the profiles file may print.
  StandardErrorWriter WriteLine = WriteStandardErrorLine;
  // Receives the warning of each failed renewal; by default nowhere.
  platform::logging::Logger Log{};
  // Unset: the active profile's tokens, whatever server they were issued for.
  std::optional<TokenServer> Server{};
};

class TokenStore {
 public:
  static constexpr std::string_view Auth0Provider = "Auth0";
  static constexpr std::string_view GitHubAppProvider = "GitHubApp";
  // The server refresh's base URL when neither the resolved server URL nor MORVANTEL_URL is set.
  static constexpr std::string_view DefaultServerUrl = "http://localhost:5108";
  static constexpr std::string_view LogCategory = "Morvantel.Cli.Core.Auth.TokenStore";

  TokenStore(boost::asio::any_io_executor executor, platform::http::HttpTransport& transport,
             TokenStoreOptions options = {});
  // A renewal still running here is a broken invariant: await CloseAsync first wherever a caller may
  // have given up on one.
  ~TokenStore();
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  // The tokens of the profile chosen as the class comment says, renewed first when expired (renewed tokens
  // are saved under the profile they were loaded for, even if another profile became active meanwhile). None: no tokens, or expired and not
  // renewable, or the renewal was refused. Throws what the loads throw (IoError, JsonError,
  // InvalidProfileNameError) and, for the identity provider, HttpTransferError and save failures.
  boost::asio::awaitable<std::optional<StoredTokens>> GetValidTokensAsync();

  // For shutdown, on `executor`: cancels the renewals in flight (their waiters get
  // OperationCanceledError, their files stay as they were) and awaits their end. Expired tokens found
  // afterwards fail the same way instead of being renewed.
  boost::asio::awaitable<void> CloseAsync();

  // The chosen profile's tokens as stored (its file, else, for the active profile, the older "tokens.json"),
  // never renewed. A file holding JSON null reads as none; one that cannot be read or parsed throws and is
  // not replaced by the older file.
  boost::asio::awaitable<std::optional<StoredTokens>> LoadAsync();
  // That profile's file only.
  boost::asio::awaitable<std::optional<StoredTokens>> LoadAsync(std::string profile);

  // Saves under the profile chosen at this moment, or under `profile`; then deletes the older "tokens.json"
  // (a failure to delete is ignored). Throws IoError (the profile file is then unchanged),
  // InvalidProfileNameError (after the `tokens` folder was created), or MorvantelError when no profile is
  // chosen.
  boost::asio::awaitable<void> SaveAsync(StoredTokens tokens);
  boost::asio::awaitable<void> SaveAsync(std::string profile, StoredTokens tokens);

  // The profiles file's active profile, "default" when it is null or empty.
  boost::asio::awaitable<std::string> ResolveActiveProfileAsync();
  // The profile whose tokens are handed out now; none when no profile's server_url is the server's.
  std::optional<std::string> ResolveTokenProfile() const;

  // The two renewals of `loaded`, saving the result under `profile`. The identity provider's refusal
  // (non-2xx) or a null answer gives none, every other failure propagates; every failure of the server
  // refresh gives none. A domain that is not a plain host name ("host" or "host:port") gives none without a
  // request.
  boost::asio::awaitable<std::optional<StoredTokens>> RefreshAuth0Async(std::string profile,
                                                                        StoredTokens loaded);
  boost::asio::awaitable<std::optional<StoredTokens>> RefreshGitHubAsync(std::string profile,
                                                                         StoredTokens loaded);

  // Throws InvalidProfileNameError: "Profile name must not be empty." (empty or white space only), "Profile
  // name is invalid." ("." or ".."), "Profile name contains invalid filename characters." (a control
  // character, one of "<>|:*?\/ or the double quote).
  static void ValidateProfileName(std::string_view profile);
  // "<config dir>/tokens/<profile>.json", after ValidateProfileName.
  std::filesystem::path ProfileTokenPath(std::string_view profile) const;
  // now ≥ ExpiresAt − 30 s on the store's clock.
  bool IsExpired(const StoredTokens& tokens) const noexcept;
  // Whether the identity provider's refresh may use `domain` as the host of its URL.
  static bool IsPlainHostName(std::string_view domain) noexcept;

 private:
  struct Flight;
  struct Loaded {
    std::optional<std::string> Profile;
    std::optional<StoredTokens> Tokens;
  };
  struct Choice {
    std::optional<std::string> Profile;
    bool IsActive = false;
  };

  std::filesystem::path ConfigDirectory() const;
  ProfileConfig LoadProfileConfig() const;
  std::string ResolveActiveProfile() const;
  Choice ChooseProfile() const;
  std::string ServerBaseUrl() const;
  std::optional<StoredTokens> ReadTokenFile(const std::filesystem::path& path) const;
  Loaded LoadActive() const;
  void Save(const std::string& profile, const StoredTokens& tokens) const;

  boost::asio::awaitable<std::optional<StoredTokens>> GetValidTokensCoreAsync();
  boost::asio::awaitable<void> RunFlightAsync(std::shared_ptr<Flight> flight, std::string profile,
                                              StoredTokens loaded);
  boost::asio::awaitable<std::optional<StoredTokens>> RenewAsync(std::string profile, StoredTokens loaded);

  boost::asio::any_io_executor executor_;
  platform::http::HttpTransport* transport_;
  TokenStoreOptions options_;
  // Renewals in flight by profile name; touched on `executor_` only.
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  // Runs the renewals; a renewal's own errors go to its waiters, so nothing reaches the handler.
  platform::TaskGroup renewals_;
};

}  // namespace morvantel::core
