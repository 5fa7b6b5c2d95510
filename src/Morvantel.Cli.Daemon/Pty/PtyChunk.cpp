#include "Morvantel.Cli.Daemon/Pty/PtyChunk.h"

#include <cstring>

#include "Morvantel.Platform/Core/Invariant.h"

namespace morvantel::daemon {

PtyChunk PtyChunk::CopyOf(std::span<const std::byte> bytes) {
  if (bytes.empty()) return {};
  // Control block and bytes in one allocation, and no zero-filling of bytes about to be overwritten.
  std::shared_ptr<std::byte[]> block = std::make_shared_for_overwrite<std::byte[]>(bytes.size());
  std::memcpy(block.get(), bytes.data(), bytes.size());
  const std::byte* first = block.get();
  return PtyChunk(std::shared_ptr<const std::byte>(std::move(block), first), bytes.size());
}

PtyChunk PtyChunk::CopyOf(std::string_view chars) {
  return CopyOf(std::as_bytes(std::span(chars)));
}

bool PtyChunk::IsFollowedBy(const PtyChunk& next) const noexcept {
  if (Empty() || next.Empty() || Data() + size_ != next.Data()) return false;
  // Adjacent addresses alone could be two allocations that happen to touch.
  return !bytes_.owner_before(next.bytes_) && !next.bytes_.owner_before(bytes_);
}

PtyChunk PtyChunk::JoinedWith(const PtyChunk& next) const {
  MORVANTEL_INVARIANT(IsFollowedBy(next));
  return PtyChunk(bytes_, size_ + next.size_);
}

}  // namespace morvantel::daemon
