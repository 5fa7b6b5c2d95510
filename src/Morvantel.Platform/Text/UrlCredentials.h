#pragma once
// Free text (a child's error output, say) made fit for a log line or a message to the server: the user
// information of every "scheme://user:password@host" in it becomes "***@", as LogSafeUrl does for one URL.
// Git drops credentials from its own messages, but not from every line a remote or a helper writes.

#include <string>
#include <string_view>

namespace morvantel::platform::text {

std::string RemoveUrlCredentials(std::string_view text);

}  // namespace morvantel::platform::text
