#pragma once
// The discovery record: the server's answer on its authentication provider.
// Records are immutable values: every member is set once, when the record is built from its `Values`
// (designated initializers name the members; a member left out takes the value "built in code"). Read
// members through the accessors; copy with changes through `ToValues()`. The JSON contracts follow the
// declarations below; their rules are in Morvantel.Platform/Json/JsonContract.h.

#include "Morvantel.Cli.Core/Records/RecordKinds.h"

namespace morvantel::core {

// The body of GET `/auth/config`. Only `Provider` is used by the daemon ("None": no authentication).
// (reference record: may be null, held as std::optional.)
class AuthDiscoveryResponse {
 public:
  struct Values {
    core::Text Provider = std::string();
    core::Text Auth0Domain{};
    core::Text ClientId{};
    core::Text Audience{};
    core::Text GithubClientId{};
    core::Text TokenExchangeUrl{};
    core::Text GithubCodeExchangeUrl{};
    bool operator==(const Values&) const = default;
  };

  AuthDiscoveryResponse(Values values) : v_(std::move(values)) {}
  const Values& ToValues() const noexcept { return v_; }
  const core::Text& Provider() const noexcept { return v_.Provider; }
  const core::Text& Auth0Domain() const noexcept { return v_.Auth0Domain; }
  const core::Text& ClientId() const noexcept { return v_.ClientId; }
  const core::Text& Audience() const noexcept { return v_.Audience; }
  const core::Text& GithubClientId() const noexcept { return v_.GithubClientId; }
  const core::Text& TokenExchangeUrl() const noexcept { return v_.TokenExchangeUrl; }
  const core::Text& GithubCodeExchangeUrl() const noexcept { return v_.GithubCodeExchangeUrl; }
  bool operator==(const AuthDiscoveryResponse&) const = default;

 private:
  Values v_;
};

}  // namespace morvantel::core

namespace morvantel::platform::json {

template <>
struct JsonContract<core::AuthDiscoveryResponse>
    : RecordContractBase<core::AuthDiscoveryResponse, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "AuthDiscoveryResponse";
  static constexpr auto Members = std::tuple{
      Field<&Values::Provider>("Provider"),
      Field<&Values::Auth0Domain>("Auth0Domain"),
      Field<&Values::ClientId>("ClientId"),
      Field<&Values::Audience>("Audience"),
      Field<&Values::GithubClientId>("GithubClientId"),
      Field<&Values::TokenExchangeUrl>("TokenExchangeUrl"),
      Field<&Values::GithubCodeExchangeUrl>("GithubCodeExchangeUrl"),
  };
};

}  // namespace morvantel::platform::json
