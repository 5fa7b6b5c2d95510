#pragma once
// What the log tells of an outage of the hub link: how long it was down once it is back, each failed
// reconnect of the hub client, and what to do about a sign-in the server refuses (once per case).
//
// Promises: the sign-in line is told at most once per case (never signed in, no profile for the server, a
// token that expired and cannot be renewed) until a token is found again; the "back" line once per outage.
//
// Threading: lives on the hub link's loop; every call is made there. Owned by the hub link, whose state
// this is: nobody else reads or writes it.
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "Morvantel.Cli.Core/Auth/TokenStore.h"
#include "Morvantel.Platform/Hub/HubOptions.h"
#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::daemon {

class LinkOutageReporter {
 public:
  // `serverUrl` is named in the line for a server that no profile is for.
  LinkOutageReporter(platform::logging::Logger log, std::string serverUrl);

  // The stored access token when there is a usable one; a failure to read or renew it is not caught.
  static boost::asio::awaitable<std::optional<std::string>> AccessTokenAsync(core::TokenStore& store);

  // The hub's access token, noting which sign-in trouble holds when there is none: the server's refusal
  // is then told to the user as what to do about it.
  boost::asio::awaitable<std::optional<std::string>> HubAccessTokenAsync(core::TokenStore& store);

  // Once per case: every attempt is refused alike until the user signs in.
  void TellSignInIfRefused(const std::exception_ptr& failure);

  // The hub client's retry: the first call of an outage (`context` of the loss) notes when the link went
  // down; each later one tells of the attempt that failed and the wait of `delay` before the next.
  void TellReconnectRetry(const platform::hub::RetryContext& context, std::chrono::milliseconds delay);

  // Keeps the earliest time of an outage that is already noted.
  void NoteDown(std::chrono::steady_clock::time_point since);
  // How long the link was down, if it was.
  void TellLinkBack();

 private:
  enum class SignIn { Present, Missing, Expired, NoProfile };

  platform::logging::Logger log_;
  const std::string serverUrl_;
  // Since when the link has been down (the loss, or the close that started a connect loop), until the line
  // that says it is back.
  std::optional<std::chrono::steady_clock::time_point> downSince_;
  // What the hub's token provider found at its last call, and the case the user was last told of (cleared
  // once a token is found again, so a sign-in that breaks again is told again).
  SignIn lastSignIn_ = SignIn::Present;
  std::optional<SignIn> signInTold_;
};

// Whole seconds of `delay`, as the retry lines give them.
std::int64_t WholeSeconds(std::chrono::milliseconds delay);

}  // namespace morvantel::daemon
