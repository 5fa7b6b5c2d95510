#pragma once
// The two shapes of inbound handler that the hub link offers its owners: an event that any number of
// subscribers join, and a slot that holds one handler or none.
//
// Both are written while start-up builds agent hosting and evaluation and read on every inbound command
// from the loop, so they are guarded by a mutex; a handler is copied out before it is called, never run
// under the lock.
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace morvantel::daemon {

template <class Signature>
class HubEvent {
 public:
  using Handler = std::function<Signature>;

  void Add(Handler handler) {
    if (!handler) return;
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
  }

  // The subscribers at this moment, in the order they joined.
  std::vector<Handler> Snapshot() const {
    std::lock_guard lock(mutex_);
    return handlers_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Handler> handlers_;
};

template <class Signature>
class HubSlot {
 public:
  using Handler = std::function<Signature>;

  // An empty handler clears the slot.
  void Set(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  // The handler at this moment; empty when none is set.
  Handler Get() const {
    std::lock_guard lock(mutex_);
    return handler_;
  }

 private:
  mutable std::mutex mutex_;
  Handler handler_;
};

}  // namespace morvantel::daemon
