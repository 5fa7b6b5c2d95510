#pragma once
// Token records: the stored credentials of a profile and the bodies of the two
// refreshes. Records are immutable values: every member is set once, when the record is built from its
// `Values` (designated initializers name the members; a member left out takes the value "built in code").
// Read members through the accessors; copy with changes through `ToValues()`. The JSON contracts follow the
// declarations below; their rules are in Morvantel.Platform/Json/JsonContract.h.

#include "Morvantel.Cli.Core/Records/RecordKinds.h"

namespace morvantel::core {

// The credentials of one profile, as stored in its token file. `IsExpired` is computed (written, never read).
// (reference record: may be null, held as std::optional.)
class StoredTokens {
 public:
  struct Values {
    core::Text AccessToken{};
    core::Text RefreshToken{};
    core::DateTimeOffset ExpiresAt{};
    core::Text GitHubUsername{};
    core::Text Provider = std::string("Auth0");
    core::Text Auth0Domain{};
    core::Text ClientId{};
    bool operator==(const Values&) const = default;
  };

  StoredTokens(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& AccessToken() const noexcept { return v_.AccessToken; }
  const core::Text& RefreshToken() const noexcept { return v_.RefreshToken; }
  const core::DateTimeOffset& ExpiresAt() const noexcept { return v_.ExpiresAt; }
  const core::Text& GitHubUsername() const noexcept { return v_.GitHubUsername; }
  const core::Text& Provider() const noexcept { return v_.Provider; }
  const core::Text& Auth0Domain() const noexcept { return v_.Auth0Domain; }
  const core::Text& ClientId() const noexcept { return v_.ClientId; }
  // Expired when now ≥ ExpiresAt − 30 s, comparing instants; the clock is UTC.
  bool IsExpired() const;
  bool IsExpiredAt(const core::DateTimeOffset& now) const noexcept;
  bool operator==(const StoredTokens&) const = default;

 private:
  Values v_;
};

// The identity provider's answer to a refresh. (reference record: may be null, held as std::optional.)
class Auth0TokenResponse {
 public:
  struct Values {
    core::Text AccessToken = std::string();
    core::Text RefreshToken{};
    std::int32_t ExpiresIn{};
    core::Text IdToken{};
    bool operator==(const Values&) const = default;
  };

  Auth0TokenResponse(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& AccessToken() const noexcept { return v_.AccessToken; }
  const core::Text& RefreshToken() const noexcept { return v_.RefreshToken; }
  std::int32_t ExpiresIn() const noexcept { return v_.ExpiresIn; }
  const core::Text& IdToken() const noexcept { return v_.IdToken; }
  bool operator==(const Auth0TokenResponse&) const = default;

 private:
  Values v_;
};

// The server's answer to a refresh. (reference record: may be null, held as std::optional.)
class TokenExchangeResponse {
 public:
  struct Values {
    core::Text AccessToken = std::string();
    std::int32_t ExpiresIn{};
    core::Text Username = std::string();
    bool operator==(const Values&) const = default;
  };

  TokenExchangeResponse(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& AccessToken() const noexcept { return v_.AccessToken; }
  std::int32_t ExpiresIn() const noexcept { return v_.ExpiresIn; }
  const core::Text& Username() const noexcept { return v_.Username; }
  bool operator==(const TokenExchangeResponse&) const = default;

 private:
  Values v_;
};

// The body of the server refresh. (reference record: may be null, held as std::optional.)
class RefreshTokenRequest {
 public:
  struct Values {
    core::Text AccessToken{};
    bool operator==(const Values&) const = default;
  };

  RefreshTokenRequest(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& AccessToken() const noexcept { return v_.AccessToken; }
  bool operator==(const RefreshTokenRequest&) const = default;

 private:
  Values v_;
};

}  // namespace morvantel::core

namespace morvantel::platform::json {

template <>
struct JsonContract<core::StoredTokens> : RecordContractBase<core::StoredTokens, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "StoredTokens";
  static constexpr auto Members = std::tuple{
      Field<&Values::AccessToken>("AccessToken", {.Required = true, .Secret = true}),
      Field<&Values::RefreshToken>("RefreshToken", {.Secret = true}),
      Field<&Values::ExpiresAt>("ExpiresAt", {.Required = true}),
      Field<&Values::GitHubUsername>("GitHubUsername", {.Required = true, .FixedName = "github_username"}),
      Field<&Values::Provider>("Provider"),
      Field<&Values::Auth0Domain>("Auth0Domain"),
      Field<&Values::ClientId>("ClientId"),
      Computed<&core::StoredTokens::IsExpired>("IsExpired"),
  };
};

template <>
struct JsonContract<core::Auth0TokenResponse>
    : RecordContractBase<core::Auth0TokenResponse, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "Auth0TokenResponse";
  static constexpr auto Members = std::tuple{
      Field<&Values::AccessToken>("AccessToken", {.Secret = true}),
      Field<&Values::RefreshToken>("RefreshToken", {.Secret = true}),
      Field<&Values::ExpiresIn>("ExpiresIn"),
      Field<&Values::IdToken>("IdToken", {.Secret = true}),
  };
};

template <>
struct JsonContract<core::TokenExchangeResponse>
    : RecordContractBase<core::TokenExchangeResponse, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "TokenExchangeResponse";
  static constexpr auto Members = std::tuple{
      Field<&Values::AccessToken>("AccessToken", {.Secret = true}),
      Field<&Values::ExpiresIn>("ExpiresIn"),
      Field<&Values::Username>("Username"),
  };
};

template <>
struct JsonContract<core::RefreshTokenRequest>
    : RecordContractBase<core::RefreshTokenRequest, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "RefreshTokenRequest";
  static constexpr auto Members = std::tuple{
      Field<&Values::AccessToken>("AccessToken", {.Required = true, .Secret = true}),
  };
};

}  // namespace morvantel::platform::json
