#pragma once
// Sign-in records: carried for the command-line tool; the daemon never uses them.
// Records are immutable values: every member is set once, when the record is built from its `Values`
// (designated initializers name the members; a member left out takes the value "built in code"). Read
// members through the accessors; copy with changes through `ToValues()`. The JSON contracts follow the
// declarations below; their rules are in Morvantel.Platform/Json/JsonContract.h.

#include "Morvantel.Cli.Core/Records/RecordKinds.h"

namespace morvantel::core {

// Exchanges a GitHub authorization code under PKCE. (reference record: may be null, held as std::optional.)
class GitHubCodeExchangeRequest {
 public:
  struct Values {
    core::Text Code{};
    core::Text CodeVerifier{};
    core::Text RedirectUri{};
    bool operator==(const Values&) const = default;
  };

  GitHubCodeExchangeRequest(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& Code() const noexcept { return v_.Code; }
  const core::Text& CodeVerifier() const noexcept { return v_.CodeVerifier; }
  const core::Text& RedirectUri() const noexcept { return v_.RedirectUri; }
  bool operator==(const GitHubCodeExchangeRequest&) const = default;

 private:
  Values v_;
};

// A GitHub access token to exchange for a server token. (reference record: may be null, held as
// std::optional.)
class TokenExchangeRequest {
 public:
  struct Values {
    core::Text GithubAccessToken{};
    bool operator==(const Values&) const = default;
  };

  TokenExchangeRequest(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& GithubAccessToken() const noexcept { return v_.GithubAccessToken; }
  bool operator==(const TokenExchangeRequest&) const = default;

 private:
  Values v_;
};

// An error answer of a sign-in endpoint. (reference record: may be null, held as std::optional.)
class AuthErrorResponse {
 public:
  struct Values {
    core::Text Error{};
    bool operator==(const Values&) const = default;
  };

  AuthErrorResponse(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& Error() const noexcept { return v_.Error; }
  bool operator==(const AuthErrorResponse&) const = default;

 private:
  Values v_;
};

// GitHub's answer to the start of its device flow. (reference record: may be null, held as std::optional.)
class GitHubDeviceCodeResponse {
 public:
  struct Values {
    core::Text DeviceCode = std::string();
    core::Text UserCode = std::string();
    core::Text VerificationUri = std::string();
    std::int32_t Interval = 5;
    bool operator==(const Values&) const = default;
  };

  GitHubDeviceCodeResponse(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& DeviceCode() const noexcept { return v_.DeviceCode; }
  const core::Text& UserCode() const noexcept { return v_.UserCode; }
  const core::Text& VerificationUri() const noexcept { return v_.VerificationUri; }
  std::int32_t Interval() const noexcept { return v_.Interval; }
  bool operator==(const GitHubDeviceCodeResponse&) const = default;

 private:
  Values v_;
};

// GitHub's answer when the device flow is polled: a token or an error code. (reference record: may be null,
// held as std::optional.)
class GitHubTokenResponse {
 public:
  struct Values {
    core::Text AccessToken{};
    core::Text Error{};
    bool operator==(const Values&) const = default;
  };

  GitHubTokenResponse(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& AccessToken() const noexcept { return v_.AccessToken; }
  const core::Text& Error() const noexcept { return v_.Error; }
  bool operator==(const GitHubTokenResponse&) const = default;

 private:
  Values v_;
};

// The claims kept from an Auth0 identity token. (reference record: may be null, held as std::optional.)
class Auth0IdTokenClaims {
 public:
  struct Values {
    core::Text Nickname{};
    bool operator==(const Values&) const = default;
  };

  Auth0IdTokenClaims(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& Nickname() const noexcept { return v_.Nickname; }
  bool operator==(const Auth0IdTokenClaims&) const = default;

 private:
  Values v_;
};

// GitHub's client id and a code-exchange URL. (reference record: may be null, held as std::optional.)
class ProxyConfigResponse {
 public:
  struct Values {
    core::Text GitHubClientId = std::string();
    core::Text GitHubCodeExchangeUrl{};
    bool operator==(const Values&) const = default;
  };

  ProxyConfigResponse(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& GitHubClientId() const noexcept { return v_.GitHubClientId; }
  const core::Text& GitHubCodeExchangeUrl() const noexcept { return v_.GitHubCodeExchangeUrl; }
  bool operator==(const ProxyConfigResponse&) const = default;

 private:
  Values v_;
};

// One tenant found by tenant discovery. (reference record: may be null, held as std::optional.)
class DiscoveredTenant {
 public:
  struct Values {
    std::int64_t OrgId{};
    core::Text OrgLogin = std::string();
    core::Text Origin = std::string();
    bool operator==(const Values&) const = default;
  };

  DiscoveredTenant(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  std::int64_t OrgId() const noexcept { return v_.OrgId; }
  const core::Text& OrgLogin() const noexcept { return v_.OrgLogin; }
  const core::Text& Origin() const noexcept { return v_.Origin; }
  bool operator==(const DiscoveredTenant&) const = default;

 private:
  Values v_;
};

}  // namespace morvantel::core

namespace morvantel::platform::json {

template <>
struct JsonContract<core::GitHubCodeExchangeRequest>
    : RecordContractBase<core::GitHubCodeExchangeRequest, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "GitHubCodeExchangeRequest";
  static constexpr auto Members = std::tuple{
      Field<&Values::Code>("Code", {.Required = true, .Secret = true}),
      Field<&Values::CodeVerifier>("CodeVerifier", {.Required = true, .Secret = true}),
      Field<&Values::RedirectUri>("RedirectUri", {.Required = true}),
  };
};

template <>
struct JsonContract<core::TokenExchangeRequest>
    : RecordContractBase<core::TokenExchangeRequest, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "TokenExchangeRequest";
  static constexpr auto Members = std::tuple{
      Field<&Values::GithubAccessToken>("GithubAccessToken", {.Secret = true}),
  };
};

template <>
struct JsonContract<core::AuthErrorResponse>
    : RecordContractBase<core::AuthErrorResponse, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "AuthErrorResponse";
  static constexpr auto Members = std::tuple{
      Field<&Values::Error>("Error"),
  };
};

template <>
struct JsonContract<core::GitHubDeviceCodeResponse>
    : RecordContractBase<core::GitHubDeviceCodeResponse, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "GitHubDeviceCodeResponse";
  static constexpr auto Members = std::tuple{
      Field<&Values::DeviceCode>("DeviceCode", {.Secret = true}),
      Field<&Values::UserCode>("UserCode", {.Secret = true}),
      Field<&Values::VerificationUri>("VerificationUri"),
      Field<&Values::Interval>("Interval"),
  };
};

template <>
struct JsonContract<core::GitHubTokenResponse>
    : RecordContractBase<core::GitHubTokenResponse, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "GitHubTokenResponse";
  static constexpr auto Members = std::tuple{
      Field<&Values::AccessToken>("AccessToken", {.Secret = true}),
      Field<&Values::Error>("Error"),
  };
};

template <>
struct JsonContract<core::Auth0IdTokenClaims>
    : RecordContractBase<core::Auth0IdTokenClaims, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "Auth0IdTokenClaims";
  static constexpr auto Members = std::tuple{
      Field<&Values::Nickname>("Nickname"),
  };
};

template <>
struct JsonContract<core::ProxyConfigResponse>
    : RecordContractBase<core::ProxyConfigResponse, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "ProxyConfigResponse";
  static constexpr auto Members = std::tuple{
      Field<&Values::GitHubClientId>("GitHubClientId", {.FixedName = "github_client_id"}),
      Field<&Values::GitHubCodeExchangeUrl>("GitHubCodeExchangeUrl",
                                            {.FixedName = "github_code_exchange_url"}),
  };
};

template <>
struct JsonContract<core::DiscoveredTenant>
    : RecordContractBase<core::DiscoveredTenant, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "DiscoveredTenant";
  static constexpr auto Members = std::tuple{
      Field<&Values::OrgId>("OrgId"),
      Field<&Values::OrgLogin>("OrgLogin"),
      Field<&Values::Origin>("Origin"),
  };
};

}  // namespace morvantel::platform::json
