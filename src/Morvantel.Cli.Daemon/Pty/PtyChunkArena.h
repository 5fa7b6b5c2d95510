#pragma once
// Where a terminal reader puts its reads: large blocks, filled one read after the other, each read handed out
// as a PtyChunk that shares its block. The read lands in the chunk's own bytes, so no copy is made between
// the read and whoever holds the chunk, and a program that writes a few bytes at a time costs a slice of a
// block per read rather than an allocation. A block lives as long as any chunk of it.
//
// One reader owns an arena and calls it from one thread. The chunks it hands out never change afterwards and
// may be read on any thread: later reads only write past them.

#include <cstddef>
#include <memory>
#include <span>

#include "Morvantel.Cli.Daemon/Pty/PtyChunk.h"

namespace morvantel::daemon {

class PtyChunkArena {
 public:
  static constexpr std::size_t kDefaultBlockSize = 32 * 1024;
  // A block's rest smaller than this is left unused: a read into it would come back needlessly short.
  static constexpr std::size_t kSmallestRead = 512;

  explicit PtyChunkArena(std::size_t blockSize = kDefaultBlockSize);

  // Room for the next read: at most `maxBytes` (no more than the block size), and fewer only near a block's
  // end. Asking again without Commit gives the same room.
  std::span<std::byte> Reserve(std::size_t maxBytes);
  // The first `count` bytes of the last reservation, which the read filled, as a chunk. From here on they
  // are never written again.
  PtyChunk Commit(std::size_t count);

 private:
  std::size_t blockSize_;
  std::shared_ptr<std::byte[]> block_;
  std::size_t used_ = 0;
  std::size_t reserved_ = 0;
};

}  // namespace morvantel::daemon
