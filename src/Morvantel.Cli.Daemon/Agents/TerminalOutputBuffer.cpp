/*
 * Implements the bounded replay buffer. Append either joins the new chunk onto the last one or
 * pushes it, then evicts from the front. The readers copy chunks under the lock and do any string
 * work after releasing it.
 */
#include "Morvantel.Cli.Daemon/Agents/TerminalOutputBuffer.h"

#include <algorithm>

#include "Morvantel.Cli.Daemon/Pty/PtyOptions.h"
#include "Morvantel.Platform/Core/Invariant.h"

namespace morvantel::daemon {

void TerminalOutputBuffer::Append(PtyChunk chunk) {
  std::lock_guard lock(mutex_);
  total_ += chunk.Size();
  // A join happens only when the new chunk continues the last one and the joined size stays within
  // one read (kPtyReadChunkSize); otherwise the chunk becomes a separate entry.
  if (!chunks_.empty() && chunks_.back().IsFollowedBy(chunk) &&
      chunks_.back().Size() + chunk.Size() <= kPtyReadChunkSize) {
    chunks_.back() = chunks_.back().JoinedWith(chunk);
  } else {
    chunks_.push_back(std::move(chunk));
  }
  // Evicts the oldest chunks first but never the newest one, so a single chunk over the limit
  // stays alone.
  while (total_ > OutputBufferLimit && chunks_.size() > 1) {
    total_ -= chunks_.front().Size();
    chunks_.pop_front();
  }
  MORVANTEL_INVARIANT(total_ <= OutputBufferLimit || chunks_.size() == 1);
}

std::vector<PtyChunk> TerminalOutputBuffer::GetAll() const {
  std::lock_guard lock(mutex_);
  return {chunks_.begin(), chunks_.end()};
}

std::string TerminalOutputBuffer::ReadTail(std::size_t maxBytes) const {
  std::vector<PtyChunk> tail;  // newest first
  {
    std::lock_guard lock(mutex_);
    std::size_t taken = 0;
    for (auto it = chunks_.rbegin(); it != chunks_.rend() && taken < maxBytes; ++it) {
      tail.push_back(*it);
      taken += it->Size();
    }
  }
  std::string text;
  std::size_t size = 0;
  for (const auto& chunk : tail) size += chunk.Size();
  // Example: maxBytes 10 with chunks of 8 then 6 bytes takes both, so size is 14 and skip is 4;
  // the loop below drops 4 bytes from the front of the older chunk and returns 4 + 6 = 10 bytes.
  std::size_t skip = size > maxBytes ? size - maxBytes : 0;
  text.reserve(size - skip);
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
    const auto chars = it->Chars();
    const std::size_t from = std::min(skip, chars.size());
    skip -= from;
    text.append(chars.substr(from));
  }
  return text;
}

std::size_t TerminalOutputBuffer::Total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace morvantel::daemon
