#pragma once
// What an agent's terminal said, as one short readable text: the reason sent to the server when an agent
// ends before it got going. Terminal output is raw bytes (any encoding, split anywhere, full of escape
// sequences), so the text is decoded from the whole buffer at once, cleaned of the colour and mode sequences
// that programs print around their words, trimmed and cut to its tail.
// Functions of their input alone, for any thread; the buffer is read under its own lock.

#include <cstddef>
#include <string>
#include <string_view>

#include "Morvantel.Cli.Daemon/Agents/TerminalOutputBuffer.h"

namespace morvantel::daemon {

// Longest start-up failure reason, in UTF-16 code units (a character beyond the basic plane counts two).
inline constexpr std::size_t kTerminalTextMaxUnits = 500;

// Removes, left to right, what the pattern
//   \x1B\[[0-9;]*[A-Za-z]|\x1B\].*?\x07|\x1B[()][AB012]|\x1B\[[\?]?[0-9;]*[hlm]
// matches ("." not matching a line feed), in one linear pass: the lazy OSC alternative would otherwise be
// quadratic on output holding many "ESC ]" without a BEL. Everything else stays.
std::string StripAnsiEscapes(std::string_view text);

// The bytes decoded as UTF-8 (ill-formed parts become U+FFFD), stripped, trimmed of white space at both
// ends, and cut to the last kTerminalTextMaxUnits UTF-16 units; the cut never splits a character, so a
// character that would straddle it is left out.
std::string TerminalTextOf(std::string_view bytes);

// TerminalTextOf of every chunk the buffer holds, joined oldest first (a character or an escape sequence
// split across reads is whole again). Empty for an empty buffer.
std::string ExtractTerminalText(const TerminalOutputBuffer& buffer);

}  // namespace morvantel::daemon
