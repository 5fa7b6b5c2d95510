#pragma once
// A sink in front of another sink that may block (standard output that nobody reads, a log file on a slow or
// full disk): the threads that log never wait on it. Each entry is copied into a bounded queue and handed to
// the inner sink by a writer thread of its own, in the order queued.
//
// Bound: the queued entries' text (category, event name, template, message, error) plus `PerEntryOverhead`
// each stays within `maxQueuedBytes`, the entry the writer is handing on included. An entry that does not
// fit is dropped and counted; the writer puts one warning entry ("{Count} log lines were dropped: the log's
// output did not keep up") just before the next entry that was queued after the drop, or last when none was.
// Nothing is dropped while the entries fit.
//
// The inner sink sees every member of the entry but `Arguments`, which stays empty; its `Write` runs on the
// writer thread only, one entry at a time.
//
// Close(timeout): takes no more entries and waits up to `timeout` for the queue to be written (the last
// lines of a stopping daemon). A writer still inside the inner sink when the time is up is left to finish
// that one entry on its own, then writes nothing more; it keeps the inner sink alive until then.
//
// Thread-safe: any thread may Write; Write takes one short lock and never does I/O. Close and the destructor
// (which closes with `DefaultCloseTimeout`) are called once, by the owner.
#include <chrono>
#include <cstddef>
#include <memory>

#include "Morvantel.Platform/Logging/ILogSink.h"

namespace morvantel::platform::logging {

class QueuedLogSink final : public ILogSink {
 public:
  static constexpr std::size_t DefaultMaxQueuedBytes = 4 * 1024 * 1024;
  static constexpr std::size_t PerEntryOverhead = 256;
  static constexpr std::chrono::milliseconds DefaultCloseTimeout{2000};
  static constexpr std::string_view LogCategory = "Morvantel.Platform.Logging.QueuedLogSink";

  // Starts the writer thread. Throws std::system_error when no thread can be started.
  explicit QueuedLogSink(std::shared_ptr<ILogSink> inner, std::size_t maxQueuedBytes = DefaultMaxQueuedBytes);
  ~QueuedLogSink() override;
  QueuedLogSink(const QueuedLogSink&) = delete;
  QueuedLogSink& operator=(const QueuedLogSink&) = delete;

  LogLevel MinimumLevel() const noexcept override { return minimumLevel_; }
  void Write(const LogEntry& entry) override;

  // Answers whether every entry queued was handed to the inner sink within `timeout`. Later calls return at
  // once with the same answer.
  bool Close(std::chrono::milliseconds timeout = DefaultCloseTimeout) noexcept;

 private:
  struct State;

  LogLevel minimumLevel_;
  std::shared_ptr<State> state_;
  bool closed_ = false;
  bool drained_ = false;
};

}  // namespace morvantel::platform::logging
