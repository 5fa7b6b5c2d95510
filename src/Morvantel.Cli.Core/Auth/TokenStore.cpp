/*
 * Keeps sign-in tokens as one JSON file per profile under the configuration folder, decides which
 * profile's tokens belong to the configured server, and renews expired ones. Loading runs
 * ChooseProfile, then LoadActive, then ReadTokenFile, with the older tokens.json as a fallback for
 * the active profile only. Save writes the profile's file by atomic replacement and then removes
 * that older file. GetValidTokensAsync does its bookkeeping on the store's executor, where each
 * expiring profile gets one Flight, spawned in renewals_, that all concurrent callers await.
 * CloseAsync cancels and joins renewals_ and must finish before the store is destroyed.
 */
#include "Morvantel.Cli.Core/Auth/TokenStore.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Morvantel.Cli.Core/Config/AppConfig.h"
#include "Morvantel.Cli.Core/Config/ProfileResolver.h"
#include "Morvantel.Cli.Core/Json/MorvantelJsonContext.h"
#include "Morvantel.Cli.Core/PathHelpers.h"
#include "Morvantel.Platform/Async/AsyncSignal.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Core/Invariant.h"
#include "Morvantel.Platform/Fs/AtomicReplace.h"
#include "Morvantel.Platform/Fs/Files.h"
#include "Morvantel.Platform/Http/HttpClient.h"
#include "Morvantel.Platform/Http/HttpTransferError.h"
#include "Morvantel.Platform/Http/UrlOrigin.h"
#include "Morvantel.Platform/Logging/LogSafeText.h"

namespace morvantel::core {

namespace asio = boost::asio;
namespace http = platform::http;

// Shared between the spawned RunFlightAsync and every caller waiting on it: Result or Error is set
// before Finished turns true and Done wakes the waiters.
struct TokenStore::Flight {
  explicit Flight(asio::any_io_executor executor) : Done(std::move(executor)) {}
  platform::AsyncSignal Done;
  bool Finished = false;
  std::optional<StoredTokens> Result;
  std::exception_ptr Error;
};

namespace {

// Callers pass only fixed texts, status codes or LogSafeText output as the reason, never a
// response body.
MORVANTEL_LOG_METHOD(LogRenewalFailed, Warning,
                     "Renewing the sign-in through {Provider} failed ({Reason}); going on without a token",
                     std::string_view, std::string_view);

constexpr std::string_view IdentityProvider = "the identity provider";
constexpr std::string_view Server = "the server";
constexpr std::string_view NoToken = "the answer holds no token";
constexpr std::string_view NotAToken = "the answer is not a token";

// For example, 401 gives "status 401".
std::string StatusReason(int status) {
  return "status " + std::to_string(status);
}

// A parse error's text may quote the body, which can hold a token: only its kind is told.
std::string FailureReason(const std::exception_ptr& error) {
  // Rethrowing is how the stored exception's type is recovered; transfer and other standard errors
  // have their text passed through LogSafeText, and anything not derived from std::exception reads
  // "unknown error".
  try {
    std::rethrow_exception(error);
  } catch (const platform::JsonError&) {
    return std::string(NotAToken);
  } catch (const platform::http::HttpTransferError& transfer) {
    return "no answer: " + platform::logging::LogSafeText(transfer.what());
  } catch (const std::exception& other) {
    return platform::logging::LogSafeText(other.what());
  } catch (...) {
    return "unknown error";
  }
}

constexpr std::string_view kEmptyName = "Profile name must not be empty.";
constexpr std::string_view kDotName = "Profile name is invalid.";
constexpr std::string_view kBadCharacters = "Profile name contains invalid filename characters.";

// The code point at `i` (advancing it), or U+FFFD for a broken sequence; enough to recognise white space.
char32_t NextCodePoint(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i++]);
  if (lead < 0x80) return lead;
  // The lead byte gives the count of continuation bytes: 0xC0-0xDF one, 0xE0-0xEF two, 0xF0 and
  // above three; a stray continuation byte 0x80-0xBF is broken.
  int length = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
  if (length < 0) return 0xFFFD;
  // 0x3F >> length keeps the lead's payload bits. For "\xC2\xA0": 0xC2 & 0x1F is 2, then (2 << 6)
  // | (0xA0 & 0x3F) is 0xA0, a no-break space that IsWhiteSpace counts.
  char32_t value = lead & (0x3F >> length);
  for (int k = 0; k < length; ++k) {
    // A truncated sequence stops without consuming the offending byte, which the next call then
    // reads on its own.
    if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0xFFFD;
    value = (value << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  }
  return value;
}

// The Unicode White_Space set, as the tool's own check counts blanks.
bool IsWhiteSpace(char32_t c) {
  // 0x09-0x0D covers tab, line feed, vertical tab, form feed and carriage return.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool IsAllWhiteSpace(std::string_view text) {
  // An empty text never enters the loop and counts as all white space, so ValidateProfileName
  // rejects "" as empty.
  for (std::size_t i = 0; i < text.size();) {
    if (!IsWhiteSpace(NextCodePoint(text, i))) return false;
  }
  return true;
}

}  // namespace

TokenStore::TokenStore(asio::any_io_executor executor, http::HttpTransport& transport,
                       TokenStoreOptions options)
    : executor_(std::move(executor)),
      transport_(&transport),
      options_(std::move(options)),
      renewals_(executor_, {}) {}

TokenStore::~TokenStore() {
  // A renewal refers to this store; letting it run on would be a use after free.
  MORVANTEL_INVARIANT(renewals_.Count() == 0);
}

void TokenStore::ValidateProfileName(std::string_view profile) {
  if (IsAllWhiteSpace(profile)) throw InvalidProfileNameError(std::string(kEmptyName));
  if (profile == "." || profile == "..") throw InvalidProfileNameError(std::string(kDotName));
  for (char c : profile) {
    const auto u = static_cast<unsigned char>(c);
    // Only bytes are checked: control bytes below 32 and the characters Windows forbids in file
    // names, both slashes included, while UTF-8 bytes of 0x80 and above pass.
    if (u < 32 || c == '"' || c == '<' || c == '>' || c == '|' || c == ':' || c == '*' || c == '?' ||
        c == '\\' || c == '/')
      throw InvalidProfileNameError(std::string(kBadCharacters));
  }
}

bool TokenStore::IsPlainHostName(std::string_view domain) noexcept {
  // Splits at the first colon: "tenant.example.com:443" passes, while "a@b", "h/x", ":443", "h:",
  // "h:0" and "h:65536" fail.
  const auto colon = domain.find(':');
  const auto host = domain.substr(0, colon);
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  if (colon == std::string_view::npos) return true;
  const auto port = domain.substr(colon + 1);
  // Refusing more than five digits keeps the sum below 100000, so value cannot overflow.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

std::filesystem::path TokenStore::ConfigDirectory() const {
  return options_.ConfigDir ? *options_.ConfigDir : std::filesystem::path(PathHelpers::ConfigDir());
}

std::filesystem::path TokenStore::ProfileTokenPath(std::string_view profile) const {
  ValidateProfileName(profile);
  // ValidateProfileName throws before any path is formed, so a bad name never reaches the file
  // system.
  return ConfigDirectory() / "tokens" / (std::string(profile) + ".json");
}

bool TokenStore::IsExpired(const StoredTokens& tokens) const noexcept {
  return tokens.IsExpiredAt(DateTimeOffset::FromSysTime(options_.Clock->UtcNow()));
}

ProfileConfig TokenStore::LoadProfileConfig() const {
  // With ConfigDir set, the config.json inside it is read; otherwise AppConfig reads from its own
  // location.
  return options_.ConfigDir ? AppConfig::LoadProfileConfig((*options_.ConfigDir / "config.json").string(),
                                                           options_.WriteLine)
                            : AppConfig::LoadProfileConfig(options_.WriteLine);
}

namespace {

std::string ActiveProfileOf(const ProfileConfig& config) {
  const auto& active = config.ActiveProfile();
  // A missing or empty active name falls back to "default".
  return active && !active->empty() ? *active : std::string("default");
}

}  // namespace

std::string TokenStore::ResolveActiveProfile() const {
  return ActiveProfileOf(LoadProfileConfig());
}

TokenStore::Choice TokenStore::ChooseProfile() const {
  const ProfileConfig config = LoadProfileConfig();
  const std::string active = ActiveProfileOf(config);
  // Without a Server option every load and save goes to the active profile, with no URL matching.
  if (!options_.Server) return {active, true};
  const auto server = http::UrlOrigin::Of(options_.Server->Url);
  // An unparsable server URL or a config without profiles gives a Choice with no profile, so
  // nothing is read or written.
  if (!server || !config.Profiles()) return {};
  const auto& profiles = *config.Profiles();
  // A token goes only to the server it was issued for: the one its profile names.
  const auto serves = [&](const std::string& name) {
    const std::optional<Profile>* entry = FindEntry(profiles, name);
    // Trailing slashes are trimmed from the profile's server_url before its origin is compared
    // with the server's.
    return entry != nullptr && *entry && (*entry)->ServerUrl() &&
           http::UrlOrigin::Of(ProfileResolver::TrimTrailingSlashes(*(*entry)->ServerUrl())) == server;
  };
  std::vector<std::string> candidates;
  if (options_.Server->Profile) candidates.push_back(*options_.Server->Profile);
  candidates.push_back(active);
  // Preference order: the Server option's profile, then the active one, then every entry in order;
  // a name listed twice is only tested twice. IsActive is true only when the winner is the active
  // profile, which alone may use the older tokens.json.
  for (const auto& [name, profile] : profiles.Entries) candidates.push_back(name);
  for (const auto& name : candidates)
    if (serves(name)) return {name, name == active};
  return {};
}

std::optional<std::string> TokenStore::ResolveTokenProfile() const {
  return ChooseProfile().Profile;
}

std::string TokenStore::ServerBaseUrl() const {
  if (options_.Server) return ProfileResolver::TrimTrailingSlashes(options_.Server->Url);
  if (auto resolved = AppConfig::ResolvedServerUrl()) return *resolved;
  if (const char* env = std::getenv("MORVANTEL_URL")) return env;
  return std::string(TokenStore::DefaultServerUrl);
}

std::optional<StoredTokens> TokenStore::ReadTokenFile(const std::filesystem::path& path) const {
  // A folder in the way, or a path that cannot even be examined, counts as no file, as the tool sees it.
  struct stat info {};
  // Only a failed stat or a folder means no file; a read error after this point reaches the
  // caller.
  if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return std::nullopt;
  const auto text = platform::fs::ReadTextFile(path);
  try {
    return MorvantelJsonContext::Default().StoredTokens().Deserialize(text);
  } catch (const platform::JsonError& error) {
    // The reader's text names a position and a kind, never a value, so it can be shown.
    throw platform::JsonError("The sign-in file " + path.string() + " cannot be read (" + error.what() +
                              "). Run 'morvantel login' to sign in again.");
  }
}

TokenStore::Loaded TokenStore::LoadActive() const {
  const Choice choice = ChooseProfile();
  Loaded loaded{choice.Profile, std::nullopt};
  if (!choice.Profile) return loaded;
  // An invalid profile name from the config throws InvalidProfileNameError here.
  loaded.Tokens = ReadTokenFile(ProfileTokenPath(*choice.Profile));
  // The older file is from before profiles: it belongs to the active one.
  if (!loaded.Tokens && choice.IsActive) loaded.Tokens = ReadTokenFile(ConfigDirectory() / "tokens.json");
  return loaded;
}

void TokenStore::Save(const std::string& profile, const StoredTokens& tokens) const {
  const auto configDir = ConfigDirectory();
  const auto tokensDir = configDir / "tokens";
  std::error_code error;
  // Its error is ignored: if the folder is still missing, the mkdir below fails and reports it.
  std::filesystem::create_directories(configDir, error);
  // The tokens folder is created owner-only (before the umask); an existing one keeps its mode.
  if (::mkdir(tokensDir.c_str(), 0700) != 0 && errno != EEXIST)
    throw platform::IoError("Could not create " + tokensDir.string() + ": " +
                            std::generic_category().message(errno));
  const auto path = ProfileTokenPath(profile);
  const auto content = MorvantelJsonContext::Default().StoredTokens().Serialize(tokens);
  platform::fs::AtomicReplace(path, content, {.Mode = 0600});
  // Removed only after the new file is in place; the error code is ignored, as when the file does
  // not exist.
  std::filesystem::remove(configDir / "tokens.json", error);
}

asio::awaitable<std::string> TokenStore::ResolveActiveProfileAsync() {
  co_return ResolveActiveProfile();
}

asio::awaitable<std::optional<StoredTokens>> TokenStore::LoadAsync() {
  co_return LoadActive().Tokens;
}

asio::awaitable<std::optional<StoredTokens>> TokenStore::LoadAsync(std::string profile) {
  co_return ReadTokenFile(ProfileTokenPath(profile));
}

asio::awaitable<void> TokenStore::SaveAsync(StoredTokens tokens) {
  const auto profile = ResolveTokenProfile();
  if (!profile) throw platform::MorvantelError("No profile has this server as its server_url.");
  Save(*profile, tokens);
  co_return;
}

asio::awaitable<void> TokenStore::SaveAsync(std::string profile, StoredTokens tokens) {
  Save(profile, tokens);
  co_return;
}

asio::awaitable<std::optional<StoredTokens>> TokenStore::GetValidTokensAsync() {
  // Spawned onto executor_, the executor renewals_ was built with, so flights_ is used from the
  // store's executor.
  co_return co_await asio::co_spawn(executor_, GetValidTokensCoreAsync(), asio::use_awaitable);
}

asio::awaitable<std::optional<StoredTokens>> TokenStore::GetValidTokensCoreAsync() {
  auto loaded = LoadActive();
  // Missing or still valid tokens are returned without any request.
  if (!loaded.Tokens || !IsExpired(*loaded.Tokens)) co_return loaded.Tokens;
  // Tokens are only loaded once a profile was chosen, so Profile is set here.
  const std::string profile = *loaded.Profile;

  // A renewal of this profile is already running: its result is the answer for this caller too, so the
  // refresh token is presented once and only one writer replaces the file.
  std::shared_ptr<Flight> flight;
  if (auto found = flights_.find(profile); found != flights_.end()) {
    flight = found->second;
  } else {
    // After CloseAsync no new renewal starts, though callers of one already running still await
    // it.
    if (renewals_.IsCancelled()) throw platform::OperationCanceledError("The token store is closed.");
    flight = std::make_shared<Flight>(executor_);
    // Registered before spawning, so a caller arriving while the renewal is suspended joins it.
    flights_.emplace(profile, flight);
    renewals_.Spawn(RunFlightAsync(flight, profile, *loaded.Tokens));
  }
  // Only this wait ends when the caller is cancelled: a refresh token presented is spent either way,
  // so the renewal goes on and saves what it gets for the next caller.
  while (!flight->Finished) co_await flight->Done.WaitAsync();
  // Every waiter rethrows the same stored exception.
  if (flight->Error) std::rethrow_exception(flight->Error);
  co_return flight->Result;
}

asio::awaitable<void> TokenStore::RunFlightAsync(std::shared_ptr<Flight> flight, std::string profile,
                                                 StoredTokens loaded) {
  try {
    flight->Result = co_await RenewAsync(profile, std::move(loaded));
  } catch (...) {
    flight->Error = std::current_exception();
  }
  // Erased before Finished is set, so a later expiry starts a fresh renewal instead of joining
  // this finished one.
  flights_.erase(profile);
  flight->Finished = true;
  flight->Done.NotifyAll();
}

asio::awaitable<void> TokenStore::CloseAsync() {
  // Cancel stops new flights from starting; the join waits for those already spawned.
  renewals_.Cancel();
  co_await renewals_.JoinAsync();
}

asio::awaitable<std::optional<StoredTokens>> TokenStore::RenewAsync(std::string profile,
                                                                    StoredTokens loaded) {
  const auto& provider = loaded.Provider();
  // Auth0 needs a refresh token, domain and client id; GitHubApp renews through the server; any
  // other provider, or Auth0 missing a field, is not renewed.
  if (provider == Auth0Provider && loaded.RefreshToken() && loaded.Auth0Domain() && loaded.ClientId())
    co_return co_await RefreshAuth0Async(std::move(profile), std::move(loaded));
  if (provider == GitHubAppProvider)
    co_return co_await RefreshGitHubAsync(std::move(profile), std::move(loaded));
  co_return std::nullopt;
}

asio::awaitable<std::optional<StoredTokens>> TokenStore::RefreshAuth0Async(std::string profile,
                                                                           StoredTokens loaded) {
  if (!loaded.RefreshToken() || !loaded.ClientId() || !loaded.Auth0Domain()) co_return std::nullopt;
  // The URL is built by joining texts, so anything but a host name ("@", "/", "?", "#") could send the
  // refresh token to another host or path.
  if (!IsPlainHostName(*loaded.Auth0Domain())) co_return std::nullopt;

  http::HttpClient client(*transport_);
  auto form = http::HttpContent::Form({{"grant_type", "refresh_token"},
                                       {"client_id", *loaded.ClientId()},
                                       {"refresh_token", *loaded.RefreshToken()}});
  // Not following redirects: the form carries the refresh token.
  auto request =
      http::HttpRequest::Post("https://" + *loaded.Auth0Domain() + "/oauth/token", std::move(form));
  // No try here: a transfer or JSON error propagates to the flight's Error and then to every
  // waiter, unlike the server path.
  auto response = co_await client.SendAsync(std::move(request));
  if (!response.IsSuccessStatusCode()) {
    LogRenewalFailed(options_.Log, IdentityProvider, StatusReason(response.StatusCode));
    co_return std::nullopt;
  }

  const auto answer = MorvantelJsonContext::Default().Auth0TokenResponse().Deserialize(response.Body);
  if (!answer) {
    LogRenewalFailed(options_.Log, IdentityProvider, NoToken);
    co_return std::nullopt;
  }
  auto values = loaded.ToValues();
  values.AccessToken = answer->AccessToken();
  // ExpiresIn counts seconds from now: 3600 gives an expiry one hour after the clock's current
  // time.
  values.ExpiresAt = DateTimeOffset::FromSysTime(options_.Clock->UtcNow()).AddSeconds(answer->ExpiresIn());
  // The stored refresh token is kept unless the answer brings a new one.
  if (answer->RefreshToken()) values.RefreshToken = answer->RefreshToken();
  StoredTokens renewed(std::move(values));
  // Saved before returning, so the next load sees it; a save failure propagates.
  Save(profile, renewed);
  co_return renewed;
}

asio::awaitable<std::optional<StoredTokens>> TokenStore::RefreshGitHubAsync(std::string profile,
                                                                            StoredTokens loaded) {
  try {
    const RefreshTokenRequest body({.AccessToken = loaded.AccessToken()});
    auto json = MorvantelJsonContext::Default().RefreshTokenRequest().Serialize(body);
    http::HttpClient client(*transport_);
    // Not following redirects: the expired token in the body can still be exchanged for a new one.
    auto request =
        http::HttpRequest::Post(ServerBaseUrl() + "/auth/refresh", http::HttpContent::Json(std::move(json)));
    auto response = co_await client.SendAsync(std::move(request));
    if (!response.IsSuccessStatusCode()) {
      LogRenewalFailed(options_.Log, Server, StatusReason(response.StatusCode));
      co_return std::nullopt;
    }

    const auto answer = MorvantelJsonContext::Default().TokenExchangeResponse().Deserialize(response.Body);
    if (!answer) {
      LogRenewalFailed(options_.Log, Server, NoToken);
      co_return std::nullopt;
    }
    auto values = loaded.ToValues();
    values.AccessToken = answer->AccessToken();
    values.ExpiresAt = DateTimeOffset::FromSysTime(options_.Clock->UtcNow()).AddSeconds(answer->ExpiresIn());
    StoredTokens renewed(std::move(values));
    // Inside the try, so a failed save is logged and read as not renewed.
    Save(profile, renewed);
    co_return renewed;
  } catch (...) {
    // Every failure of the server refresh means "not renewed"; the caller then asks the user to sign in.
    // A cancellation is no answer of the server: it must not read as a refused refresh.
    const std::exception_ptr error = std::current_exception();
    if (platform::IsOperationCanceled(error)) throw;
    LogRenewalFailed(options_.Log, Server, FailureReason(error));
  }
  // Reached only after a failure was logged.
  co_return std::nullopt;
}

}  // namespace morvantel::core
