#pragma once
// Rendering of message templates with named placeholders, filled by position.
//
//   "Agent {AgentId} exited with code {ExitCode}"  with ("a1", 3)  ->  "Agent a1 exited with code 3"
//
// Rules:
// - "{{" writes "{" and "}}" writes "}".
// - A placeholder is "{Name}", "{Name:Format}", "{Name,Alignment}" or "{Name,Alignment:Format}". The n-th
//   placeholder takes the n-th value; names are labels for sinks (the same name twice takes two values).
// - Formats (the digits are optional):
//     F<n>  fixed-point with n decimals (default 2): {Seconds:F1} of 2.25 -> "2.3"
//     N<n>  like F with "," thousands separators: {Bytes:N0} of 1234567 -> "1,234,567"
//     D<n>  integer with at least n digits: {Id:D4} of 7 -> "0007"
//     X<n>, x<n>  hexadecimal (upper, lower case) with at least n digits (integers only)
//   Any other format, or one that does not suit the value (D on a text), renders the default form; for values
//   with an fmt formatter, other formats are tried as fmt format specs first.
// - A value's text has its control characters escaped (LogEscaped of LogFormatting.h): a value from outside
//   never starts a line of its own. "{Path}" of "a\nb" -> "a\\nb" (a backslash and an "n").
// - Alignment pads with blanks to that width: positive right-aligns, negative left-aligns.
// - A placeholder with no value left is written as it stands ("{Name}"); extra values are ignored; an
//   unclosed "{" and a lone "}" are written as they stand. A value whose formatting throws renders as its placeholder.
// Nothing here throws except std::bad_alloc.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Morvantel.Platform/Logging/LogEntry.h"
#include "Morvantel.Platform/Logging/LogValue.h"

namespace morvantel::platform::logging {

// Appends the rendered message to `message`; when `arguments` is given, appends one entry per placeholder
// (name and rendered text; empty text for a placeholder without a value).
void RenderMessageTemplate(std::string_view messageTemplate, std::span<const LogValue> values,
                           std::string& message, std::vector<LogArgument>* arguments = nullptr);

std::string RenderMessageTemplate(std::string_view messageTemplate, std::span<const LogValue> values);

}  // namespace morvantel::platform::logging
