#pragma once
// A bounded first-in first-out queue between coroutines on one executor. What happens when it is
// full is chosen at construction. Not thread-safe: use it from the executor's thread only (other
// threads post to it).
//
// Close() ends the stream in band: readers still receive every buffered item, then std::nullopt.

#include <cstddef>
#include <deque>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "Morvantel.Platform/Async/AsyncSignal.h"
#include "Morvantel.Platform/Core/Invariant.h"

namespace morvantel::platform {

enum class ChannelFullMode {
  DropOldest,  // a write always succeeds; the oldest item is discarded to make room
  Wait,        // WriteAsync waits for room; TryWrite refuses
  Refuse,      // a write fails
};

template <class T>
class BoundedChannel {
 public:
  BoundedChannel(asio::any_io_executor executor, std::size_t capacity, ChannelFullMode mode)
      : capacity_(capacity), mode_(mode), readable_(executor), writable_(executor) {
    MORVANTEL_INVARIANT(capacity > 0);
  }

  // False when closed, or when full and the mode is not DropOldest.
  bool TryWrite(T item) {
    if (closed_) return false;
    if (items_.size() >= capacity_) {
      if (mode_ != ChannelFullMode::DropOldest) return false;
      items_.pop_front();
      ++dropped_;
    }
    items_.push_back(std::move(item));
    readable_.NotifyAll();
    return true;
  }

  // Waits for room in Wait mode; otherwise the same as TryWrite. False when the channel is closed.
  asio::awaitable<bool> WriteAsync(T item, CancellationToken token = {}) {
    while (mode_ == ChannelFullMode::Wait && !closed_ && items_.size() >= capacity_)
      co_await writable_.WaitAsync(token);
    co_return TryWrite(std::move(item));
  }

  std::optional<T> TryRead() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    writable_.NotifyAll();
    return item;
  }

  // The next item, or std::nullopt once the channel is closed and drained. Throws
  // OperationCanceledError when `token` fires while waiting.
  asio::awaitable<std::optional<T>> ReadAsync(CancellationToken token = {}) {
    for (;;) {
      if (auto item = TryRead()) co_return item;
      if (closed_) co_return std::nullopt;
      co_await readable_.WaitAsync(token);
    }
  }

  void Close() {
    closed_ = true;
    readable_.NotifyAll();
    writable_.NotifyAll();
  }

  bool IsClosed() const { return closed_; }
  std::size_t Count() const { return items_.size(); }
  std::size_t Capacity() const { return capacity_; }
  // Items discarded by DropOldest since construction.
  std::size_t DroppedCount() const { return dropped_; }

 private:
  const std::size_t capacity_;
  const ChannelFullMode mode_;
  std::deque<T> items_;
  bool closed_ = false;
  std::size_t dropped_ = 0;
  AsyncSignal readable_;
  AsyncSignal writable_;
};

}  // namespace morvantel::platform
