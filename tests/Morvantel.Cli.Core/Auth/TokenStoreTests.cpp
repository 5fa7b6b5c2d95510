/*
 * Tests TokenStore's static name checks and its file handling: which profile names and
 * identity-provider domains are refused and with which exact message, when stored tokens count as
 * expired, and which file a load reads (the profile's own file, else an older single file).
 * Further tests cover how a broken profile file fails, how the active profile and the profile for
 * a given server are chosen, and how saves write owner-only files. The file tests share
 * AuthFixture's store_, clock and folder helpers. Each table-driven test names its failing case
 * through SCOPED_TRACE or a streamed value.
 */
#include "Morvantel.Cli.Core/Auth/TokenStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "AuthFixture.h"
#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::core::testing {
namespace {

using namespace std::chrono_literals;

// Each refused name expects one exact message. Spaces around an otherwise valid name and a name of
// three dots are accepted, so "empty" means whitespace only, and only "." and ".." count as the
// reserved dot names.
TEST(TokenStoreNames, ProfileNamesAreCheckedInOrderWithTheirFixedTexts) {
  struct Case {
    std::string name;
    // std::nullopt marks a name that must be accepted; otherwise this holds the exact what() text
    // expected.
    std::optional<std::string> error;
  } cases[] = {
      {"", "Profile name must not be empty."},
      {" \t ", "Profile name must not be empty."},
      {"\xE3\x80\x80", "Profile name must not be empty."},  // U+3000 only
      {".", "Profile name is invalid."},
      {"..", "Profile name is invalid."},
      {"a/b", "Profile name contains invalid filename characters."},
      {"a:b", "Profile name contains invalid filename characters."},
      {"a\\b", "Profile name contains invalid filename characters."},
      {"q\"", "Profile name contains invalid filename characters."},
      {std::string("nul\0x", 5), "Profile name contains invalid filename characters."},
      {"x\x1f", "Profile name contains invalid filename characters."},
      {"default", std::nullopt},
      {" padded ", std::nullopt},
      {"...", std::nullopt},
      {"Work.Profile-2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.error) {
      EXPECT_NO_THROW(TokenStore::ValidateProfileName(c.name));
      continue;
    }
    // An exception of any other type escapes this catch and fails the test, so both the type and
    // the text are checked.
    try {
      TokenStore::ValidateProfileName(c.name);
      // Reached only when a name that should be refused was accepted.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidProfileNameError& error) {
      EXPECT_EQ(error.what(), *c.error);
    }
  }
}

// Accepted forms are a host name, a dotted address or a mixed-case name, each with an optional
// port. Anything with a user part, path, query, fragment, backslash or space is refused. After a
// colon the port must be present, all digits and within 1..65535, as the 0 and 99999 cases show.
TEST(TokenStoreNames, OnlyAPlainHostNameWithAnOptionalPortIsAnIdentityProviderDomain) {
  struct Case {
    std::string domain;
    bool accepted;
  } cases[] = {
      {"tenant.eu.auth0.com", true},
      {"127.0.0.1:8443", true},
      {"A-b.example", true},
      {"", false},
      {"good.example@evil.example", false},
      {"evil.example/oauth/token?", false},
      {"evil.example?x=", false},
      {"evil.example#", false},
      {"evil.example\\x", false},
      {"user:pw@host", false},
      {"host:", false},
      {":443", false},
      {"host:99999", false},
      {"host:0", false},
      {"host:8a", false},
      {"host name", false},
  };
  for (const auto& c : cases) {
    // The domain is streamed so that a failure names its case, since this loop has no
    // SCOPED_TRACE.
    EXPECT_EQ(TokenStore::IsPlainHostName(c.domain), c.accepted) << c.domain;
  }
}

using TokenStoreFiles = AuthFixture;

// The cases bracket the thirty-second margin: an end 31 s ahead is still valid, while 30 s ahead,
// exactly now and an hour past all count as expired.
TEST_F(TokenStoreFiles, TokensAreExpiredFromThirtySecondsBeforeTheirEnd) {
  struct Case {
    std::chrono::seconds ahead;
    bool expired;
  } cases[] = {{31s, false}, {30s, true}, {0s, true}, {-3600s, true}};
  for (const auto& c : cases) {
    // Tokens builds stored tokens whose expires_at is the given instant, here offset from the
    // fixture clock's Now().
    EXPECT_EQ(store_.IsExpired(Tokens(Now().AddSeconds(c.ahead.count()))), c.expired) << c.ahead.count();
  }
  // Instants compare, not clock texts: 31 s ahead written at +05:00 is still valid.
  const auto shifted =
      DateTimeOffset::FromTicks(Now().AddSeconds(31).Ticks() + 300 * DateTimeOffset::TicksPerMinute, 300);
  // The ticks are shifted by 300 minutes together with a 300-minute offset, so this describes the
  // same instant as 31 s ahead and must still be found valid.
  EXPECT_FALSE(store_.IsExpired(Tokens(shifted)));
}

// Walks one store through the fallback order: no file gives nothing, an older file alone is read
// as the active profile, and the profile's own file wins once it holds tokens.
TEST_F(TokenStoreFiles, LoadsTheActiveProfileElseTheOlderFile) {
  const auto valid = Tokens(Now().AddSeconds(3600));
  auto other = valid.ToValues();
  other.AccessToken = std::string("from-legacy");
  // Identical tokens except for the access token, so equality tells which file was read.
  const StoredTokens legacy(other);

  // No file at all.
  EXPECT_FALSE(Run(store_.LoadAsync()).has_value());

  // Only the older file: read, and nothing is written.
  WriteLegacy(Json(legacy));
  EXPECT_EQ(Run(store_.LoadAsync()), legacy);
  EXPECT_EQ(Run(store_.GetValidTokensAsync()), legacy);
  // Reading the older file must not copy it into the tokens folder.
  EXPECT_FALSE(std::filesystem::exists(ConfigDir() / "tokens"));

  // A profile file holding null, or a folder in its place, gives way to the older file.
  WriteProfile("null");
  EXPECT_EQ(Run(store_.LoadAsync()), legacy);
  // Asking for "default" by name reads only the profile file, so its null gives no tokens instead
  // of falling back to the older file.
  EXPECT_FALSE(Run(store_.LoadAsync("default")).has_value());
  std::filesystem::remove(ProfileFile());
  // A directory at the profile file's path is also treated as absent rather than failing the load.
  std::filesystem::create_directories(ProfileFile());
  EXPECT_EQ(Run(store_.LoadAsync()), legacy);
  std::filesystem::remove(ProfileFile());

  // The profile's own file wins, a byte-order mark accepted; a stored "is_expired" is not believed.
  auto text = Json(valid);
  WriteProfile("\xEF\xBB\xBF" + text);
  EXPECT_EQ(Run(store_.LoadAsync()), valid);
  const auto past = Tokens(DateTimeOffset::FromParts(2001, 1, 1));
  auto pastText = Json(past);
  // 17 is the length of "is_expired":true. Flipping it to false shows that expiry is computed from
  // the 2001 expires_at rather than read back from the file.
  pastText.replace(pastText.find("\"is_expired\":true"), 17, "\"is_expired\":false");
  WriteProfile(pastText);
  EXPECT_TRUE(store_.IsExpired(*Run(store_.LoadAsync())));
}

// A profile file that exists but is not complete, parseable tokens makes both loads throw
// JsonError even though a valid older file is present, unlike the null or directory cases above.
TEST_F(TokenStoreFiles, ABrokenProfileFileFailsEveryLoadWithoutFallingBack) {
  WriteLegacy(Json(Tokens(Now().AddSeconds(3600))));
  const std::string cases[] = {
      R"({"access_token":"a","expires_at":"2030-01-01T00:00:00+00:00"})",  // no github_username
      R"({"access_token":)",
      "not json",
  };
  for (const auto& content : cases) {
    SCOPED_TRACE(content);
    WriteProfile(content);
    EXPECT_THROW(Run(store_.LoadAsync()), platform::JsonError);
    EXPECT_THROW(Run(store_.GetValidTokensAsync()), platform::JsonError);
  }
}

// active_profile comes from the config file: absent or empty means "default", while a
// whitespace-only or invalid name makes LoadAsync throw with the same messages as
// ValidateProfileName.
TEST_F(TokenStoreFiles, TheActiveProfileComesFromTheProfilesFile) {
  const auto tokens = Tokens(Now().AddSeconds(3600));
  WriteProfile(Json(tokens), "work");
  struct Case {
    std::string config;
    std::string profile;
    std::optional<std::string> error;
  } cases[] = {
      {R"({"version":2,"profiles":{}})", "default", std::nullopt},
      {R"({"version":2,"active_profile":"","profiles":{}})", "default", std::nullopt},
      {R"({"version":2,"active_profile":"work","profiles":{}})", "work", std::nullopt},
      {R"({"version":2,"active_profile":"  ","profiles":{}})", "", "Profile name must not be empty."},
      {R"({"version":2,"active_profile":".","profiles":{}})", "", "Profile name is invalid."},
      {R"({"version":2,"active_profile":"a/b","profiles":{}})", "",
       "Profile name contains invalid filename characters."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    WriteConfig(c.config);
    if (!c.error) {
      EXPECT_EQ(Run(store_.ResolveActiveProfileAsync()), c.profile);
      // Only "work" has a tokens file, so a load finds tokens exactly when "work" is active.
      EXPECT_EQ(Run(store_.LoadAsync()).has_value(), c.profile == "work");
      continue;
    }
    try {
      Run(store_.LoadAsync());
      ADD_FAILURE() << "loaded";
    } catch (const InvalidProfileNameError& error) {
      EXPECT_EQ(error.what(), *c.error);
    }
  }
  // On save the tokens folder is made before the name is refused.
  std::filesystem::remove_all(ConfigDir() / "tokens");
  // "a/b" is still the active profile from the last case, so the save is refused, yet the tokens
  // folder exists afterwards: the folder is created before the name is checked.
  EXPECT_THROW(Run(store_.SaveAsync(tokens)), InvalidProfileNameError);
  EXPECT_TRUE(std::filesystem::is_directory(ConfigDir() / "tokens"));
}

// For a given server only a profile whose server_url has that origin hands out tokens: the named one, then
// the active one, then the first in the file; the older file stands for the active profile alone.
TEST_F(TokenStoreFiles, ForAServerOnlyTheTokensOfAProfileOfThatServerAreHandedOut) {
  // Each profile file carries its own name as its access token, so the token handed out tells
  // which file was read.
  for (const std::string profile : {"a1", "a2", "b", "default"}) {
    auto values = Tokens(Now().AddSeconds(3600)).ToValues();
    values.AccessToken = profile;
    WriteProfile(Json(StoredTokens(values)), profile);
  }
  auto legacy = Tokens(Now().AddSeconds(3600)).ToValues();
  legacy.AccessToken = std::string("legacy");
  WriteLegacy(Json(StoredTokens(legacy)));
  const auto config = [](const std::string& active) {
    return R"({"version":2,"active_profile":")" + active +
           R"(","profiles":{"nourl":{},"nul":null,"a1":{"server_url":"https://a.example"},)"
           R"("b":{"server_url":"https://B.EXAMPLE:443/"},"a2":{"server_url":"HTTPS://a.Example:0443//"},)"
           R"("c":{"server_url":"https://c.example"}}})";
  };
  // named is the profile asked for by name and active is active_profile. A named profile of
  // another server is passed over for the active one, then for the first match in file order (a1
  // before a2). Userinfo and a path in the server URL are ignored, but scheme, port and a trailing
  // dot all change the origin.
  struct Case {
    std::string server;
    std::optional<std::string> named;
    std::string active;
    std::optional<std::string> profile;  // the one chosen
    std::optional<std::string> tokens;   // whose access token is handed out
  } cases[] = {
      {"https://a.example", std::nullopt, "b", "a1", "a1"},
      {"https://a.example/base", std::nullopt, "a2", "a2", "a2"},
      {"https://a.example", "a2", "a1", "a2", "a2"},
      {"https://a.example", "b", "a1", "a1", "a1"},
      {"https://b.example", std::nullopt, "a1", "b", "b"},
      {"https://user@a.example", std::nullopt, "a1", "a1", "a1"},
      {"https://[::1]", std::nullopt, "a1", std::nullopt, std::nullopt},
      {"http://a.example", std::nullopt, "a1", std::nullopt, std::nullopt},
      {"https://a.example:8443", std::nullopt, "a1", std::nullopt, std::nullopt},
      {"https://a.example.", std::nullopt, "a1", std::nullopt, std::nullopt},
      // The profile of the server has no file: the older file only when it is the active one.
      {"https://c.example", std::nullopt, "c", "c", "legacy"},
      {"https://c.example", std::nullopt, "a1", "c", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " " + c.named.value_or("-") + " " + c.active);
    WriteConfig(config(c.active));
    TokenStoreOptions options;
    options.ConfigDir = ConfigDir();
    options.Clock = &clock_;
    options.Server = TokenServer{c.server, c.named};
    // A fresh store is built for each case because the server is fixed in the options at
    // construction.
    TokenStore store(io_.get_executor(), transport_, options);
    EXPECT_EQ(store.ResolveTokenProfile(), c.profile);
    const auto loaded = Run(store.GetValidTokensAsync());
    EXPECT_EQ(loaded ? loaded->AccessToken() : std::nullopt, c.tokens);
    if (!c.profile) {
      // With no profile matching the server, a save has no target and throws MorvantelError.
      EXPECT_THROW(Run(store.SaveAsync(Tokens(Now()))), platform::MorvantelError);
    }
  }
}

// A save rewrites the profile file as compact JSON with every field written (nulls included) and a
// computed is_expired. It sets mode 0600 over an earlier 0644 file and deletes the older single
// file.
TEST_F(TokenStoreFiles, SavesCompactOwnerOnlyFilesAndRemovesTheOlderFile) {
  WriteLegacy("{}");
  // A temporary file left by an interrupted save with a loose mode changes nothing.
  dir_.Write("config/tokens/default.json.tmp", "left over");
  std::filesystem::permissions(ConfigDir() / "tokens" / "default.json.tmp", std::filesystem::perms(0644));
  WriteProfile("{}");
  std::filesystem::permissions(ProfileFile(), std::filesystem::perms(0644));

  // The expiry carries seven fractional digits, and the golden text shows all of them kept along
  // with a +00:00 offset.
  const auto tokens = Tokens(DateTimeOffset::FromParts(2001, 2, 3, 4, 5, 6, 1234567, 0), std::nullopt);
  Run(store_.SaveAsync(tokens));
  EXPECT_EQ(
      ReadProfile(),
      R"({"access_token":"access-old","refresh_token":"refresh-old+/=","expires_at":"2001-02-03T04:05:06.1234567+00:00",)"
      R"("github_username":"octo","provider":null,"auth0_domain":null,"client_id":null,"is_expired":true})");
  // A 0644 mode set before the save must not survive it.
  EXPECT_EQ(ModeOf(ProfileFile()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(LegacyFile()));

  // A fresh folder is owner-only too, and a named profile gets its own file.
  std::filesystem::remove_all(ConfigDir());
  Run(store_.SaveAsync("work", tokens));
  // A tokens folder created by the save gets 0700.
  EXPECT_EQ(ModeOf(ConfigDir() / "tokens"), 0700u);
  EXPECT_EQ(ModeOf(ProfileFile("work")), 0600u);
  EXPECT_EQ(Run(store_.LoadAsync("work")), tokens);
  for (const auto& entry : std::filesystem::directory_iterator(ConfigDir() / "tokens"))
    EXPECT_EQ(entry.path().filename(), "work.json") << "no temporary file stays behind";
}

// With no ConfigDir in the options the store uses the same configuration folder the fixture's
// helpers read, giving <config>/tokens/<name>.json paths.
TEST_F(TokenStoreFiles, WithoutAnInjectedFolderTheConfigurationDirectoryIsUsed) {
  TokenStoreOptions options;
  options.Clock = &clock_;
  TokenStore store(io_.get_executor(), transport_, options);
  const auto tokens = Tokens(Now().AddSeconds(3600));
  Run(store.SaveAsync(tokens));
  EXPECT_EQ(ReadProfileTokens(), tokens);
  EXPECT_EQ(store.ProfileTokenPath("x"), ConfigDir() / "tokens" / "x.json");
}

}  // namespace
}  // namespace morvantel::core::testing
