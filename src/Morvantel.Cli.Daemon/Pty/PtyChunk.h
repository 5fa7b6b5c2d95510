#pragma once
// One chunk of terminal output: an immutable run of exactly the bytes one read returned (at most
// kPtyReadChunkSize). Copies share the bytes, so the replay buffer, the hub send and the text extraction can
// all hold the same chunk without copying it. The bytes sit in a shared block: their own allocation
// (CopyOf), or a slice of a larger block that a PtyChunkArena filled with many reads, which is what keeps
// thousands of tiny chunks from costing an allocation each. Safe to read from any thread.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace morvantel::daemon {

class PtyChunk {
 public:
  PtyChunk() = default;

  // The bytes in an allocation of their own.
  static PtyChunk CopyOf(std::span<const std::byte> bytes);
  static PtyChunk CopyOf(std::string_view chars);

  const std::byte* Data() const noexcept { return bytes_.get(); }
  std::size_t Size() const noexcept { return size_; }
  bool Empty() const noexcept { return size_ == 0; }
  std::span<const std::byte> Bytes() const noexcept { return {bytes_.get(), size_}; }
  // The same bytes seen as characters (not necessarily valid UTF-8).
  std::string_view Chars() const noexcept { return {reinterpret_cast<const char*>(bytes_.get()), size_}; }

  // Whether `next` starts where this chunk ends, in the same block: the two can then be held as one chunk
  // without copying either.
  bool IsFollowedBy(const PtyChunk& next) const noexcept;
  // This chunk and `next` as one chunk, sharing the block. Requires IsFollowedBy(next).
  PtyChunk JoinedWith(const PtyChunk& next) const;

 private:
  friend class PtyChunkArena;
  // `bytes` points at the first byte and shares ownership of the whole block.
  PtyChunk(std::shared_ptr<const std::byte> bytes, std::size_t size)
      : bytes_(std::move(bytes)), size_(size) {}

  std::shared_ptr<const std::byte> bytes_;
  std::size_t size_ = 0;
};

}  // namespace morvantel::daemon
