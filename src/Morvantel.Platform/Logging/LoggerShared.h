#pragma once
// Internal to Logging/: the state a LoggerFactory shares with its loggers. Not for use elsewhere.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "Morvantel.Platform/Logging/ILogSink.h"
#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::platform::logging::detail {

struct SinkSlot {
  std::shared_ptr<ILogSink> Sink;
  LogLevel Minimum;  // the sink's own MinimumLevel(), asked once
};

using SinkList = std::vector<SinkSlot>;

struct LoggerShared {
  // The lowest level that some sink takes and the factory lets through; LogLevel::None when nothing would be
  // written. Read without the lock on every log call; written under `mutex`.
  std::atomic<int> Threshold{static_cast<int>(LogLevel::None)};

  std::mutex Mutex;  // guards the members below
  LogLevel Minimum = LogLevel::Information;
  std::shared_ptr<const SinkList> Sinks = std::make_shared<const SinkList>();  // replaced whole, never edited

  std::shared_ptr<const SinkList> Snapshot() {
    std::lock_guard lock(Mutex);
    return Sinks;
  }

  // Call with `mutex` held.
  void RecomputeThreshold() {
    int lowestSink = static_cast<int>(LogLevel::None);
    for (const auto& slot : *Sinks) lowestSink = std::min(lowestSink, static_cast<int>(slot.Minimum));
    Threshold.store(std::max(lowestSink, static_cast<int>(Minimum)), std::memory_order_relaxed);
  }
};

}  // namespace morvantel::platform::logging::detail
