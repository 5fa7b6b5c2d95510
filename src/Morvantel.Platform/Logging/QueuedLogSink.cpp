#include "Morvantel.Platform/Logging/QueuedLogSink.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "Morvantel.Platform/Logging/LogEvent.h"
#include "Morvantel.Platform/Logging/LogValue.h"
#include "Morvantel.Platform/Logging/MessageTemplate.h"

namespace morvantel::platform::logging {

namespace {

constexpr LogEvent LinesDroppedEvent{LogLevel::Warning, "LogLinesDropped",
                                     "{Count} log lines were dropped: the log's output did not keep up"};

// An entry with its own copies of the texts the caller's entry only pointed at. The entry's views are pointed
// at them only when it is handed on: a move of the strings on the way may take their bytes elsewhere.
struct QueuedEntry {
  LogEntry Entry;  // without its Arguments
  std::string Category;
  std::string EventName;
  std::string Template;
  std::size_t DroppedBefore = 0;  // entries dropped between the one queued before this one and this one

  explicit QueuedEntry(const LogEntry& entry)
      : Category(entry.Category), EventName(entry.EventName), Template(entry.Template) {
    Entry.Timestamp = entry.Timestamp;
    Entry.Level = entry.Level;
    Entry.EventId = entry.EventId;
    Entry.Message = entry.Message;
    Entry.Exception = entry.Exception;
  }

  const LogEntry& Bound() noexcept {
    Entry.Category = Category;
    Entry.EventName = EventName;
    Entry.Template = Template;
    return Entry;
  }

  std::size_t Cost() const noexcept {
    return QueuedLogSink::PerEntryOverhead + Category.size() + EventName.size() + Template.size() +
           Entry.Message.size() + Entry.Exception.size();
  }
};

}  // namespace

struct QueuedLogSink::State {
  explicit State(std::shared_ptr<ILogSink> inner, std::size_t maxBytes)
      : Inner(std::move(inner)), MaxBytes(maxBytes) {}

  const std::shared_ptr<ILogSink> Inner;
  const std::size_t MaxBytes;

  std::mutex Mutex;
  std::condition_variable Wake;      // the writer: an entry was queued into an empty queue, or closing
  std::condition_variable Drained;   // Close: the writer is done
  std::deque<QueuedEntry> Queue;     // guarded by Mutex
  std::size_t Bytes = 0;             // guarded; the queue's cost and that of the entry being written
  std::size_t DroppedSinceLast = 0;  // guarded; dropped after the last entry queued
  bool Closing = false;              // guarded; no more entries are taken
  bool Abandoned = false;            // guarded; Close gave up: the writer writes nothing more
  bool Done = false;                 // guarded; the writer has left its loop

  void HandOn(const LogEntry& entry) noexcept {
    try {
      Inner->Write(entry);
    } catch (...) {
      // A failing sink loses this entry; the next one tries again.
    }
  }

  void HandOnDropNotice(std::size_t count, std::chrono::system_clock::time_point when) noexcept {
    try {
      LogEntry notice;
      notice.Timestamp = when;
      notice.Level = LinesDroppedEvent.Level;
      notice.Category = QueuedLogSink::LogCategory;
      notice.EventId = LinesDroppedEvent.Id;
      notice.EventName = LinesDroppedEvent.Name;
      notice.Template = LinesDroppedEvent.Template;
      const std::uint64_t dropped = count;
      const LogValue values[] = {MakeLogValue(dropped)};
      notice.Message = RenderMessageTemplate(LinesDroppedEvent.Template, values);
      HandOn(notice);
    } catch (...) {
      // Out of memory: the count is lost with the lines it counted.
    }
  }

  void Run() noexcept {
    // Signals are the loop's to take; a stuck write here must not hold one up.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(Mutex);
    for (;;) {
      Wake.wait(lock, [this] { return !Queue.empty() || Closing; });
      if (Abandoned) break;
      if (Queue.empty()) {
        // Closing, and every entry is written: the drops after the last one are told last.
        const std::size_t dropped = std::exchange(DroppedSinceLast, 0);
        lock.unlock();
        if (dropped > 0) HandOnDropNotice(dropped, std::chrono::system_clock::now());
        lock.lock();
        break;
      }
      QueuedEntry entry = std::move(Queue.front());
      Queue.pop_front();
      lock.unlock();
      if (entry.DroppedBefore > 0) HandOnDropNotice(entry.DroppedBefore, entry.Entry.Timestamp);
      HandOn(entry.Bound());
      lock.lock();
      Bytes -= entry.Cost();
    }
    Done = true;
    Drained.notify_all();
  }
};

QueuedLogSink::QueuedLogSink(std::shared_ptr<ILogSink> inner, std::size_t maxQueuedBytes)
    : minimumLevel_(inner->MinimumLevel()),
      state_(std::make_shared<State>(std::move(inner), maxQueuedBytes)) {
  // The thread shares the state, so an abandoned writer never outlives what it uses.
  std::thread([state = state_] { state->Run(); }).detach();
}

QueuedLogSink::~QueuedLogSink() {
  Close();
}

void QueuedLogSink::Write(const LogEntry& entry) {
  QueuedEntry queued(entry);
  const std::size_t cost = queued.Cost();
  bool wake = false;
  {
    std::lock_guard lock(state_->Mutex);
    if (state_->Closing) return;
    if (cost > state_->MaxBytes - std::min(state_->MaxBytes, state_->Bytes)) {
      ++state_->DroppedSinceLast;
      return;
    }
    queued.DroppedBefore = std::exchange(state_->DroppedSinceLast, 0);
    wake = state_->Queue.empty();
    state_->Bytes += cost;
    state_->Queue.push_back(std::move(queued));
  }
  if (wake) state_->Wake.notify_one();
}

bool QueuedLogSink::Close(std::chrono::milliseconds timeout) noexcept {
  if (closed_) return drained_;
  closed_ = true;
  std::unique_lock lock(state_->Mutex);
  state_->Closing = true;
  state_->Wake.notify_one();
  drained_ = state_->Drained.wait_for(lock, timeout, [this] { return state_->Done; });
  if (!drained_) state_->Abandoned = true;
  return drained_;
}

}  // namespace morvantel::platform::logging
