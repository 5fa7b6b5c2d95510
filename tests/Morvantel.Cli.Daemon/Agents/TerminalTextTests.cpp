/*
 * Checks how raw terminal output becomes short plain text: TerminalTextOf on single byte strings,
 * ExtractTerminalText on a TerminalOutputBuffer holding several chunks, and
 * AgentOrchestrator::IsStartupFailure, which decides from the start time, the last output's time
 * and whether any output came.
 */
#include "Morvantel.Cli.Daemon/Agents/TerminalText.h"

#include <string>

#include <gtest/gtest.h>

#include "Morvantel.Cli.Daemon/Agents/AgentOrchestrator.h"

namespace morvantel::daemon {
namespace {

using namespace std::chrono_literals;

TEST(TerminalTextTest, CleansTrimsAndCutsTheTerminalText) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;
  };
  // Escapes that can be removed are dropped, but an OSC ended by ESC backslash, an OSC whose bell
  // comes after a line break and an escape of no known form are kept as they are.
  const Case cases[] = {
      {"colour around words", "\x1b[31mError: boom\x1b[0m\r\n", "Error: boom"},
      {"only removable escapes", "\x1b[2J\x1b[?25l\x1b(B\x1b]0;title\x07", ""},
      {"ill-formed bytes",
       "a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"OSC up to its bell", "\x1b]0;t\x07x", "x"},
      {"OSC ended by ESC backslash stays", "\x1b]8;;u\x1b\\x\nend", "\x1b]8;;u\x1b\\x\nend"},
      {"OSC whose bell is on a later line stays", "\x1b]0;t\nx\x07", "\x1b]0;t\nx\x07"},
      {"private modes", "a\x1b[?2004hb\x1b[?1lc", "abc"},
      {"escape that matches nothing stays", "a\x1b[?5zb", "a\x1b[?5zb"},
      {"line breaks inside kept", "  one\r\ntwo \n", "one\r\ntwo"},
      {"cut to the last 500", std::string(600, 'a') + "z", std::string(499, 'a') + "z"},
      // 499 units of text and a character outside the basic plane before them: it would be cut in half.
      {"cut never splits a character", "\xF0\x9F\x98\x80" + std::string(499, 'b'), std::string(499, 'b')},
      {"a whole character fits", "\xF0\x9F\x98\x80" + std::string(498, 'b'),
       "\xF0\x9F\x98\x80" + std::string(498, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalTextOf(c.bytes), c.text) << c.name;
}

TEST(TerminalTextTest, JoinsChunksBeforeDecodingAndStripping) {
  TerminalOutputBuffer buffer;
  EXPECT_EQ(ExtractTerminalText(buffer), "");
  // A character and an escape sequence, each split across two reads.
  for (const std::string part : {"caf\xC3", "\xA9 \x1b[3", "1mred\x1b[0m"})
    buffer.Append(PtyChunk::CopyOf(part));
  // This passes only because the chunks are joined first: the accented letter and the colour
  // escape are each split across two chunks.
  EXPECT_EQ(ExtractTerminalText(buffer), "caf\xC3\xA9 red");
}

TEST(TerminalTextTest, StartupFailureIsNoOutputOrLastOutputWithinTheWindow) {
  const AgentOrchestrator::TimePoint start{};
  struct Case {
    std::chrono::milliseconds last;
    bool received;
    bool failure;
  };
  const Case cases[] = {
      {0ms, false, true}, {1900ms, true, true}, {2000ms, true, false}, {2100ms, true, false}};
  // The table puts the edge at 2000 ms: last output at 1900 ms is a failure, at 2000 ms or later
  // it is not, and no output at all is always a failure.
  for (const auto& c : cases)
    EXPECT_EQ(AgentOrchestrator::IsStartupFailure(start, start + c.last, c.received), c.failure)
        << c.last.count();
}

}  // namespace
}  // namespace morvantel::daemon
