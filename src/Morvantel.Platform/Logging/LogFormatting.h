#pragma once
// Pieces of a log line that every sink formats the same way.

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

namespace morvantel::platform::logging {

// Text from outside (an agent id, a path, a server's message, a child's output) kept on its own line of a
// log and unable to steer a terminal that shows it: "\n", "\r" and "\t" become those two-character
// escapes, every other C0 control, DEL and the C1 controls (U+0080 to U+009F in UTF-8) become "\u00xx".
// Everything else, backslashes and bytes that are not UTF-8 included, is kept as it is.
void AppendLogEscaped(std::string& out, std::string_view text);
std::string LogEscaped(std::string_view text);
// Whether LogEscaped would change `text`.
bool NeedsLogEscaping(std::string_view text) noexcept;

// "yyyy-MM-dd HH:mm:ss.fff" in local time (localtime_r, so TZ applies once tzset has read it), milliseconds
// truncated, not rounded. No trailing blank.
std::string FormatLocalTimestamp(std::chrono::system_clock::time_point time);

// The full text of an error: the demangled type name, ": ", what(), then each nested exception
// (std::nested_exception) on its own line as " ---> type: what()"; each what() through LogEscaped, so the
// line breaks are only those between the errors. A non-std exception gives
// "unknown exception". A null pointer gives "". Never throws except std::bad_alloc.
std::string FormatErrorText(const std::exception_ptr& error);
std::string FormatErrorText(const std::exception& error);

}  // namespace morvantel::platform::logging
