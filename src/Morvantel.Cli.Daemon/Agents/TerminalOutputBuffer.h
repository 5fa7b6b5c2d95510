#pragma once
// An agent's recent terminal output, kept to replay it to the server after a reconnect and to explain a
// start-up failure. Holds the chunks as the reader handed them in, sharing their bytes (never copying them),
// oldest first, and drops the oldest once more than OutputBufferLimit bytes are held; a single chunk larger
// than the limit is kept alone until the next one arrives.
//
// Chunks that continue each other in one block of a PtyChunkArena are held as one, up to one read's size
// (kPtyReadChunkSize): the bytes and their order are unchanged, and a program writing a few bytes at a time
// then costs about a byte of memory per byte held instead of a list entry and an allocation per read. A
// replay sends these joined chunks, so it never sends more messages, or larger ones, than a read makes.
//
// Safe from any thread: one lock, held only while the list changes or is copied.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "Morvantel.Cli.Daemon/Pty/PtyChunk.h"

namespace morvantel::daemon {

class TerminalOutputBuffer {
 public:
  static constexpr std::size_t OutputBufferLimit = 2'097'152;

  void Append(PtyChunk chunk);
  // The chunks held now, oldest first; later appends do not change the list returned.
  std::vector<PtyChunk> GetAll() const;
  // The last `maxBytes` bytes held (all of them when fewer are held), as one text. It may begin inside a
  // UTF-8 sequence or an escape sequence that the cut split.
  std::string ReadTail(std::size_t maxBytes) const;
  // The bytes held now.
  std::size_t Total() const;

 private:
  mutable std::mutex mutex_;
  std::deque<PtyChunk> chunks_;  // guarded by mutex_
  std::size_t total_ = 0;        // guarded by mutex_
};

}  // namespace morvantel::daemon
