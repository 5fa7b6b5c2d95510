/*
 * Turns hub token lookups and hub client retry notices into log lines about an outage of the hub
 * link. HubAccessTokenAsync records which sign-in case holds whenever no token is found, and
 * TellSignInIfRefused later logs that case, but only when a connect failure is a 401 negotiate
 * refusal and the case has not been told already. TellReconnectRetry and NoteDown keep the
 * earliest moment the link went down, and TellLinkBack logs how long it was down and clears that
 * moment. The members downSince_, lastSignIn_ and signInTold_ carry this state between calls with
 * no locking of any kind.
 */
#include "Morvantel.Cli.Daemon/Hub/LinkOutageReporter.h"

#include <utility>

#include "Morvantel.Cli.Core/Auth/HttpClientExtensions.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Http/LogSafeUrl.h"
#include "Morvantel.Platform/Hub/HubProtocol.h"

namespace morvantel::daemon {

namespace asio = boost::asio;
using platform::logging::LogLevel;
using platform::logging::LogMethod;

namespace {

// Called with the retry reason as the error, the hub client's previous retry count as the attempt
// number and the wait in whole seconds.
constexpr LogMethod<std::int64_t, std::int64_t> LogReconnectFailed{
    LogLevel::Warning, "LogReconnectFailed", "Reconnect attempt {Attempt} failed, retrying in {Delay}s"};
constexpr LogMethod<double> LogLinkBack{LogLevel::Information, "LogLinkBack",
                                        "The hub link is back after {Seconds:F1}s down"};
constexpr LogMethod<> LogNotAuthenticated{LogLevel::Warning, "LogNotAuthenticated",
                                          core::HttpClientExtensions::NotAuthenticatedLine};
constexpr LogMethod<std::string_view> LogNoProfileForServer{
    LogLevel::Warning, "LogNoProfileForServer", core::HttpClientExtensions::NoProfileLineTemplate};
constexpr LogMethod<> LogSignInExpired{LogLevel::Warning, "LogSignInExpired",
                                       core::HttpClientExtensions::ExpiredLine};

// A server that wants a sign-in refuses the negotiate with 401.
bool IsSignInRefused(const std::exception_ptr& failure) noexcept {
  // Rethrowing is how the dynamic type of the stored exception is tested. Any exception other than
  // NegotiateRefusedError, and a refusal with any status but 401, yields false.
  try {
    std::rethrow_exception(failure);
  } catch (const platform::hub::NegotiateRefusedError& refused) {
    return refused.Status() == 401;
  } catch (...) {
    return false;
  }
}

}  // namespace

// duration_cast truncates toward zero, so 1999 ms gives 1 and 999 ms gives 0.
std::int64_t WholeSeconds(std::chrono::milliseconds delay) {
  return std::chrono::duration_cast<std::chrono::seconds>(delay).count();
}

LinkOutageReporter::LinkOutageReporter(platform::logging::Logger log, std::string serverUrl)
    : log_(std::move(log)), serverUrl_(std::move(serverUrl)) {}

// A token is returned only when tokens were found and hold a non-empty access token; an empty
// string counts as no token.
asio::awaitable<std::optional<std::string>> LinkOutageReporter::AccessTokenAsync(core::TokenStore& store) {
  // Nothing is caught: a failure to read or renew fails this attempt, which is retried.
  auto tokens = co_await store.GetValidTokensAsync();
  // An empty access token counts as no token.
  if (tokens && tokens->AccessToken() && !tokens->AccessToken()->empty()) co_return *tokens->AccessToken();
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> LinkOutageReporter::HubAccessTokenAsync(core::TokenStore& store) {
  // Unlike AccessTokenAsync, this records the sign-in case that TellSignInIfRefused reports later.
  std::optional<std::string> token = co_await AccessTokenAsync(store);
  if (token) {
    lastSignIn_ = SignIn::Present;
    // Clearing the told case means a sign-in that breaks again after this is reported again.
    signInTold_.reset();
    co_return token;
  }
  // Classified in a fixed order: stored tokens that are expired give Expired, even when a profile
  // resolves; otherwise a resolvable profile gives Missing, and no profile gives NoProfile.
  const auto stored = co_await store.LoadAsync();
  lastSignIn_ = stored && store.IsExpired(*stored) ? SignIn::Expired
                : store.ResolveTokenProfile()      ? SignIn::Missing
                                                   : SignIn::NoProfile;
  co_return std::nullopt;
}

void LinkOutageReporter::TellSignInIfRefused(const std::exception_ptr& failure) {
  // Nothing is logged while a token was found at the last lookup, when this case was already told,
  // or when the failure is not a 401 refusal.
  if (lastSignIn_ == SignIn::Present || signInTold_ == lastSignIn_ || !IsSignInRefused(failure)) return;
  signInTold_ = lastSignIn_;
  if (lastSignIn_ == SignIn::Missing) {
    LogNotAuthenticated(log_);
  } else if (lastSignIn_ == SignIn::NoProfile) {
    LogNoProfileForServer(log_, platform::http::LogSafeUrl(serverUrl_));
  } else {
    LogSignInExpired(log_);
  }
}

void LinkOutageReporter::TellReconnectRetry(const platform::hub::RetryContext& context,
                                            std::chrono::milliseconds delay) {
  // A previous count of 0 marks the first retry of an outage; subtracting ElapsedTime backdates
  // the start, so an ElapsedTime of 1500 ms records a loss 1.5 s before now.
  if (context.PreviousRetryCount == 0) {
    NoteDown(std::chrono::steady_clock::now() -
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(context.ElapsedTime));
  } else {
    // The attempt number logged is the previous count, so the second call of an outage reports
    // attempt 1.
    LogReconnectFailed(log_, context.RetryReason, context.PreviousRetryCount, WholeSeconds(delay));
    TellSignInIfRefused(context.RetryReason);
  }
}

void LinkOutageReporter::NoteDown(std::chrono::steady_clock::time_point since) {
  if (!downSince_) downSince_ = since;
}

void LinkOutageReporter::TellLinkBack() {
  if (!downSince_) return;
  // Seconds as a double, so 2500 ms down is logged as 2.5.
  const std::chrono::duration<double> down = std::chrono::steady_clock::now() - *downSince_;
  // Cleared before logging, so a second call logs nothing until NoteDown marks a new outage.
  downSince_.reset();
  LogLinkBack(log_, down.count());
}

}  // namespace morvantel::daemon
