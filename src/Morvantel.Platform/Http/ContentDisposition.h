#pragma once
// The file-name parameters of a Content-Disposition header value (RFC 6266), decoded.
//
// The names are what the server sent: they may hold directory parts ("../../x") or be "." or "..". A caller
// keeps only the last component and checks it before it names a file; nothing here turns a name into a path.
// A decoded name holding a control character (NUL, a line break, ...) is refused, since it could cut a path
// short at the operating system or forge a log line.

#include <optional>
#include <string>
#include <string_view>

namespace morvantel::platform::http {

struct ContentDisposition {
  // The disposition type as sent ("attachment", "inline", ...); empty when there is none.
  std::string Type;
  // The `filename` parameter without its enclosing quotes, an RFC 2047 encoded word ("=?UTF-8?B?...?=")
  // decoded.
  std::optional<std::string> FileName;
  // The `filename*` parameter (RFC 5987, "UTF-8''na%C3%AFve.txt") decoded; none when it cannot be decoded.
  std::optional<std::string> FileNameStar;

  // Never fails: parts that do not parse are skipped.
  static ContentDisposition Parse(std::string_view headerValue);

  // `FileNameStar` when present, else `FileName` with every leading and trailing double quote removed.
  std::optional<std::string> PreferredFileName() const;
};

}  // namespace morvantel::platform::http
