#pragma once
// The normal form of a git remote URL ("host/path") and the matching of profile remote patterns against it.
// Everything here is stateless and thread-safe; the three URL patterns are compiled once, on first use.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Morvantel.Cli.Core/Config/ProfileConfig.h"
#include "Morvantel.Cli.Core/InvalidOperationError.h"
#include "Morvantel.Platform/Text/Regex.h"

namespace morvantel::core {

// The code host whose repositories the server works with: the first part of the normal form of their remotes
// ("github.com/<owner>/<repo>").
inline constexpr std::string_view CodeHostDomain = "github.com";

class RemoteMatcher {
 public:
  RemoteMatcher() = delete;

  // "host/path" of an scp-like ("git@host:path"), ssh ("ssh://[user@]host/path") or http(s)
  // ("http[s]://[userinfo@]host/path") remote, the path without a final ".git"; nothing for any other text.
  // The URL is taken untrimmed and case-sensitively; a port after the host is not accepted; user information
  // never spans a "/". Nothing is lower-cased.
  static std::optional<std::string> NormalizeRemoteUrl(std::string_view url);

  // `path` without its last four characters when they are ".git" in any letter case (".git" alone gives "");
  // otherwise unchanged. Only one suffix, and only at the very end (".git/" stays).
  static std::string StripGitSuffix(std::string_view path);

  // The one profile, in map order, with a remote pattern that glob-matches a normalised remote; nothing when
  // no remote normalises or none matches. Null maps, null profiles, null pattern lists and null patterns are
  // skipped. Throws InvalidOperationError naming every match when more than one profile matches.
  static std::optional<std::string> FindMatchingProfile(const ProfileMap* profiles,
                                                        std::span<const std::string> remotes);

  // Whether all of `input` matches `pattern`, ignoring letter case (Unicode simple case mapping). "*" stands
  // for any run of characters other than "/"; every other character, "?" and "." included, is literal.
  static bool GlobMatch(std::string_view input, std::string_view pattern);

  static const platform::text::Regex& SshRemoteRegex();
  static const platform::text::Regex& SshProtoRemoteRegex();
  static const platform::text::Regex& HttpsRemoteRegex();
};

}  // namespace morvantel::core
