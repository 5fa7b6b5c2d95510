#pragma once
// Pieces of a log line that every sink formats the same way.

#include <chrono>
#include <exception>
#include <string>

namespace morvantel::platform::logging {

// "yyyy-MM-dd HH:mm:ss.fff" in local time (localtime_r, so TZ applies once tzset has read it), milliseconds
// truncated, not rounded. No trailing blank.
std::string FormatLocalTimestamp(std::chrono::system_clock::time_point time);

// The full text of an error: the demangled type name, ": ", what(), then each nested exception
// (std::nested_exception) on its own line as " ---> type: what()". A non-std exception gives
// "unknown exception". A null pointer gives "". Never throws except std::bad_alloc.
std::string FormatErrorText(const std::exception_ptr& error);
std::string FormatErrorText(const std::exception& error);

}  // namespace morvantel::platform::logging
