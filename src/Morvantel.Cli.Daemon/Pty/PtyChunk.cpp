#include "Morvantel.Cli.Daemon/Pty/PtyChunk.h"

#include <cstring>

namespace morvantel::daemon {

PtyChunk PtyChunk::CopyOf(std::span<const std::byte> bytes) {
  if (bytes.empty()) return {};
  // Control block and bytes in one allocation, and no zero-filling of bytes about to be overwritten.
  auto buffer = std::make_shared_for_overwrite<std::byte[]>(bytes.size());
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  return PtyChunk(std::move(buffer), bytes.size());
}

PtyChunk PtyChunk::CopyOf(std::string_view chars) {
  return CopyOf(std::as_bytes(std::span(chars)));
}

}  // namespace morvantel::daemon
