#pragma once
// One chunk of terminal output: an immutable buffer of exactly the bytes one read returned (at most
// kPtyReadChunkSize), in one allocation. Copies share the bytes, so the replay buffer, the hub send and the
// text extraction can all hold the same chunk without copying it. Safe to read from any thread.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace morvantel::daemon {

class PtyChunk {
 public:
  PtyChunk() = default;

  static PtyChunk CopyOf(std::span<const std::byte> bytes);
  static PtyChunk CopyOf(std::string_view chars);

  const std::byte* Data() const noexcept { return bytes_.get(); }
  std::size_t Size() const noexcept { return size_; }
  bool Empty() const noexcept { return size_ == 0; }
  std::span<const std::byte> Bytes() const noexcept { return {bytes_.get(), size_}; }
  // The same bytes seen as characters (not necessarily valid UTF-8).
  std::string_view Chars() const noexcept { return {reinterpret_cast<const char*>(bytes_.get()), size_}; }

 private:
  PtyChunk(std::shared_ptr<const std::byte[]> bytes, std::size_t size)
      : bytes_(std::move(bytes)), size_(size) {}

  std::shared_ptr<const std::byte[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace morvantel::daemon
