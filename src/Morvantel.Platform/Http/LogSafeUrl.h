#pragma once
// A URL made fit for a log line: the user information of its authority ("user:password@") becomes "***@",
// and every value of its query and fragment "***" ("?token=abc" becomes "?token=***", see
// AppendMaskedQuery). Works on the text alone, so a URL that no parser accepts is masked too; scheme, host,
// port and path are kept as written, so a reader still sees which server was meant.

#include <string>
#include <string_view>

namespace morvantel::platform::http {

std::string LogSafeUrl(std::string_view url);

}  // namespace morvantel::platform::http
