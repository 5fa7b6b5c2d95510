#pragma once
// Free text (a child's error output, say) made fit for a log line or a message to the server: the user
// information of every "scheme://user:password@host" in it becomes "***@", and the values of its query and
// fragment are masked (AppendMaskedQuery), as LogSafeUrl does for one URL. In running text a URL ends at a
// blank, a control character or a quote. Git drops credentials from its own messages, but not from every line
// a remote or a helper writes.

#include <string>
#include <string_view>

namespace morvantel::platform::text {

std::string RemoveUrlCredentials(std::string_view text);

// Appends the query and fragment of a URL (the text from its "?" or "#" on) with every value masked, since
// tokens travel there too: "?token=abc&x=1#part" becomes "?token=***&x=***#***". Names stay, so a reader
// still sees what was passed; a part without "=" is masked whole; empty values stay empty.
void AppendMaskedQuery(std::string& out, std::string_view queryAndFragment);

}  // namespace morvantel::platform::text
