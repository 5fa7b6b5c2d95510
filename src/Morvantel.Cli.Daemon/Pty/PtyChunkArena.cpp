/*
 * Hands out each read's room at the end of the current shared block, and Commit turns the filled
 * prefix into a chunk that co-owns that block, so each Commit needs a Reserve before it.
 */
#include "Morvantel.Cli.Daemon/Pty/PtyChunkArena.h"

#include <algorithm>

#include "Morvantel.Platform/Core/Invariant.h"

namespace morvantel::daemon {

PtyChunkArena::PtyChunkArena(std::size_t blockSize) : blockSize_(blockSize) {
  MORVANTEL_INVARIANT(blockSize_ >= kSmallestRead);
}

std::span<std::byte> PtyChunkArena::Reserve(std::size_t maxBytes) {
  MORVANTEL_INVARIANT(maxBytes > 0 && maxBytes <= blockSize_);
  const std::size_t rest = block_ ? blockSize_ - used_ : 0;
  // With 32 KiB blocks and 32,500 bytes used, 268 remain, fewer than 512, so a 4096-byte request
  // starts a new block; the first call has no block, so its rest counts as 0.
  if (rest < std::min(maxBytes, kSmallestRead)) {
    // The chunks of the old block keep it alive; the arena lets go of it.
    block_ = std::make_shared_for_overwrite<std::byte[]>(blockSize_);
    used_ = 0;
  }
  reserved_ = std::min(maxBytes, blockSize_ - used_);
  return {block_.get() + used_, reserved_};
}

PtyChunk PtyChunkArena::Commit(std::size_t count) {
  MORVANTEL_INVARIANT(count > 0 && count <= reserved_);
  const std::byte* first = block_.get() + used_;
  used_ += count;
  reserved_ = 0;
  return PtyChunk(std::shared_ptr<const std::byte>(block_, first), count);
}

}  // namespace morvantel::daemon
