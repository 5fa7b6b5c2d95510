#include "Morvantel.Platform/Process/ProcessRunner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "Morvantel.Platform/Async/AsyncSignal.h"
#include "Morvantel.Platform/Fs/UniqueFd.h"
#include "Morvantel.Platform/Process/ChildProcess.h"
#include "Morvantel.Platform/Process/CommandResolver.h"
#include "Morvantel.Platform/Process/EnvironmentBlock.h"
#include "Morvantel.Platform/Process/ProcessWide.h"
#include "Morvantel.Platform/Process/SpawnError.h"
#include "Morvantel.Platform/Text/Utf8.h"

namespace morvantel::platform::process {

namespace {

using namespace std::chrono_literals;

// How long the pipes may stay open after the child has been reaped. Past it only a descendant holds them
// (a background job that kept its inherited output), and the run must not last as long as that job does.
constexpr auto kPipeGracePeriod = 100ms;
constexpr std::size_t kReadChunkBytes = 64 * 1024;
// The most read at once when the grace period ends: what a pipe can hold (pipe-max-size is 1 MiB by
// default), so a descendant that keeps writing cannot hold the loop.
constexpr std::size_t kFinalReadLimit = 1024 * 1024;

constexpr std::size_t kHugePageBytes = 2 * 1024 * 1024;
constexpr std::size_t kLargeReservationBytes = 256 * 1024 * 1024;

// Only advice: where huge pages are off it changes nothing.
void AdviseHugePages(char* data, std::size_t size) {
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePageBytes - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

std::string ErrnoText(int error) {
  return std::to_string(error) + " (" + std::system_category().message(error) + ")";
}

struct Pipe {
  fs::UniqueFd read;
  fs::UniqueFd write;
};

// Both ends close-on-exec (the child gets its end by dup2, which clears the flag on the copy); `ours`
// non-blocking, so that the final read after the grace period cannot wait.
Pipe MakePipe(bool oursIsRead) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw SpawnError("pipe2 failed: " + ErrnoText(errno));
  Pipe pipe{fs::UniqueFd(ends[0]), fs::UniqueFd(ends[1])};
  const int ours = oursIsRead ? pipe.read.get() : pipe.write.get();
  if (::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK) != 0)
    throw SpawnError("fcntl(O_NONBLOCK) failed: " + ErrnoText(errno));
  return pipe;
}

// A child that writes much (the judge) waits less on us, and we wake less often, with room for more than
// the default 64 KiB. Best effort: past the user's pipe quota the pipe keeps its size.
void WidenPipe(int fd) {
  ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kFinalReadLimit));
}

SpawnRequest ToSpawnRequest(const ProcessRunRequest& request) {
  std::error_code error;
  const auto currentDirectory = std::filesystem::current_path(error);
  if (error) throw SpawnError("the daemon's current directory cannot be read: " + error.message());
  const char* searchPath = std::getenv("PATH");
  const auto program = ResolveCommand(
      request.Command, searchPath != nullptr ? std::optional<std::string_view>(searchPath) : std::nullopt,
      currentDirectory);
  if (!program) {
    throw SpawnError(request.Command.empty() ? std::string("no command given")
                                             : "command not found on PATH: " + request.Command);
  }
  SpawnRequest spawn;
  spawn.Program = *program;
  spawn.Arguments = request.Arguments;
  // Relative to the daemon's folder, as the command is; an absolute one replaces it.
  spawn.WorkingDirectory = currentDirectory / request.WorkingDirectory;
  const std::vector<std::string_view> removed(request.RemovedEnvironment.begin(),
                                              request.RemovedEnvironment.end());
  spawn.Environment = BuildEnvironmentBlock(CurrentEnvironment(), removed, request.SetEnvironment);
  return spawn;
}

ChildProcess Start(asio::any_io_executor loop, const SpawnRequest& spawn) {
  try {
    return ChildProcess::Spawn(std::move(loop), spawn);
  } catch (const SpawnError& error) {
    throw SpawnError("cannot start " + spawn.Program.string() + ": " + error.what());
  }
}

// `stream` owns the descriptor from here; on a failure `fd` still does.
void Adopt(asio::posix::stream_descriptor& stream, fs::UniqueFd& fd) {
  boost::system::error_code error;
  stream.assign(fd.get(), error);
  if (error) throw SpawnError("registering a pipe with the loop failed: " + error.message());
  fd.release();
}

// Where `bytes` may be cut without splitting a sequence that the next bytes could still complete: before
// a lead byte among the last three whose sequence is not whole yet, else at the end. Cutting before a byte
// that is not a continuation byte never splits a well-formed sequence or a maximal ill-formed part.
std::size_t Utf8SafeEnd(std::string_view bytes) noexcept {
  const std::size_t size = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto b = static_cast<unsigned char>(bytes[size - back]);
    if (b < 0x80) return size;
    if (b >= 0xC0) {
      const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      return need > back ? size - back : size;
    }
  }
  return size;
}

// One of the child's output pipes, read on the loop into a text of at most `limit` bytes.
struct OutputCapture {
  OutputCapture(asio::any_io_executor loop, std::size_t limit, bool repair)
      : stream(std::move(loop)), limit(limit), repair(repair) {}

  void Append(const char* data, std::size_t size) {
    if (!repair) {
      Keep(std::string_view(data, size));
      return;
    }
    std::string_view in(data, size);
    std::string joined;
    if (!pending.empty()) {
      joined = pending;
      joined.append(in);
      in = joined;
    }
    const std::size_t end = Utf8SafeEnd(in);
    const std::string_view whole = in.substr(0, end);
    if (text::IsValidUtf8(whole)) {
      Keep(whole);
    } else {
      Keep(text::RepairUtf8(whole));
    }
    pending.assign(in.substr(end));
  }

  // The end of the stream: a sequence left unfinished is ill-formed.
  void Finish() {
    if (pending.empty()) return;
    Keep(text::RepairUtf8(pending));
    pending.clear();
  }

  void Keep(std::string_view bytes) {
    std::size_t kept = std::min(bytes.size(), limit - text.size());
    // Valid text is cut at a character's start.
    if (repair && kept < bytes.size()) {
      while (kept > 0 && (static_cast<unsigned char>(bytes[kept]) & 0xC0) == 0x80) --kept;
    }
    if (text.size() + kept > text.capacity()) Grow(text.size() + kept);
    text.append(bytes.data(), kept);
    if (kept < bytes.size()) truncated = true;
  }

  // Doubling while small. Once large, one reservation up to the bound (or a big step towards it), advised
  // for huge pages: pages take memory only once written, so this spares the copies and the page faults of
  // every doubling, which made a 50 MB capture cost more than the child that wrote it.
  void Grow(std::size_t needed) {
    const std::size_t capacity = std::min(std::max(needed, text.capacity() * 2), limit);
    if (capacity < kHugePageBytes * 2) {
      text.reserve(capacity);
      return;
    }
    std::string bigger;
    try {
      bigger.reserve(std::min(std::max(capacity, kLargeReservationBytes), limit));
    } catch (const std::bad_alloc&) {
      // Where memory is not overcommitted, reserving counts as using: grow by doubling only.
      bigger.reserve(capacity);
    }
    AdviseHugePages(bigger.data(), bigger.capacity());
    bigger.append(text);
    text.swap(bigger);
  }

  asio::posix::stream_descriptor stream;
  std::string text;
  const std::size_t limit;
  const bool repair;
  // The start of a sequence that the next read may complete (repair only).
  std::string pending;
  bool truncated = false;
  bool done = false;
};

// What the pipe tasks and the run share; on the loop only.
struct RunState {
  RunState(asio::any_io_executor loop, const ProcessRunRequest& request)
      : output(loop, request.MaxCapturedBytes, request.RepairUtf8),
        error(loop, request.MaxCapturedErrorBytes.value_or(request.MaxCapturedBytes), request.RepairUtf8),
        input(loop),
        endAtOutputLimit(request.EndAtOutputLimit),
        changed(loop) {}

  bool PipesDone() const { return output.done && error.done && inputDone; }

  OutputCapture output;
  OutputCapture error;
  asio::posix::stream_descriptor input;
  text::SharedText inputText;
  bool inputDone = true;
  const bool endAtOutputLimit;
  // Requested once standard output passed its limit under endAtOutputLimit: the run ends.
  StopSource overLimit;
  // The grace period is over: read what the pipes hold now, then stop.
  bool closing = false;
  // Notified whenever a pipe task ends.
  AsyncSignal changed;
};

void ReadWhatIsThere(OutputCapture& capture) {
  char buffer[kReadChunkBytes];
  for (std::size_t total = 0; total < kFinalReadLimit;) {
    const ssize_t n = ::read(capture.stream.native_handle(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN: empty for now; 0: end of file
    capture.Append(buffer, static_cast<std::size_t>(n));
    total += static_cast<std::size_t>(n);
  }
}

asio::awaitable<void> CaptureAsync(std::shared_ptr<RunState> state, OutputCapture& capture) {
  try {
    const auto buffer = std::make_unique<char[]>(kReadChunkBytes);
    for (;;) {
      if (state->closing) {
        ReadWhatIsThere(capture);
        break;
      }
      auto [error, size] = co_await capture.stream.async_read_some(
          asio::buffer(buffer.get(), kReadChunkBytes), asio::as_tuple(asio::use_awaitable));
      capture.Append(buffer.get(), size);
      if (capture.truncated && state->endAtOutputLimit && &capture == &state->output) {
        // Nothing more is read: the run ends and kills the tree.
        state->overLimit.RequestStop();
        break;
      }
      // Aborted by the end of the grace period: the loop's top reads the rest. Anything else, end of file
      // included, ends the capture.
      if (error && !(error == asio::error::operation_aborted && state->closing)) break;
    }
  } catch (...) {
    // Out of memory: what was captured stays.
  }
  try {
    capture.Finish();
  } catch (...) {
  }
  boost::system::error_code ignored;
  capture.stream.close(ignored);
  capture.done = true;
  state->changed.NotifyAll();
}

asio::awaitable<void> FeedAsync(std::shared_ptr<RunState> state) {
  try {
    // A failure is the end of the input, not of the run: EPIPE when the child closed its standard input
    // (or ended) before reading all of it, which is the child's choice to make.
    std::vector<asio::const_buffer> pieces;
    pieces.reserve(state->inputText.Pieces().size());
    for (const auto piece : state->inputText.Pieces()) pieces.emplace_back(piece.data(), piece.size());
    co_await asio::async_write(state->input, pieces, asio::as_tuple(asio::use_awaitable));
  } catch (...) {
  }
  boost::system::error_code ignored;
  state->input.close(ignored);
  state->inputDone = true;
  state->changed.NotifyAll();
}

// The frame going away before the end (the loop was destroyed) must not leave the child running. After
// the reap nothing is signalled.
struct KillUnlessReaped {
  ChildProcess& child;
  ~KillUnlessReaped() {
    child.SignalGroup(SIGKILL);
    child.Signal(SIGKILL);
  }
};

asio::awaitable<ProcessRunResult> RunToEndAsync(asio::any_io_executor loop, ProcessTreeKiller& killer,
                                                ProcessRunRequest request, CancellationToken cancel) {
  auto spawn = ToSpawnRequest(request);
  const auto state = std::make_shared<RunState>(loop, request);
  Pipe output = MakePipe(true);
  Pipe error = MakePipe(true);
  WidenPipe(output.read.get());
  WidenPipe(error.read.get());
  std::optional<Pipe> input;
  if (request.StandardInput) input = MakePipe(false);
  // Ours go to the loop before the start, so that nothing which can fail is left between the start and
  // the tasks that drain the pipes.
  Adopt(state->output.stream, output.read);
  Adopt(state->error.stream, error.read);
  if (input) {
    Adopt(state->input, input->write);
    state->inputText = std::move(*request.StandardInput);
    state->inputDone = false;
    spawn.Streams[0] = ParentDescriptor{input->read.get()};
  } else {
    // Never the daemon's own terminal.
    spawn.Streams[0] = OpenedPath{"/dev/null", O_RDONLY};
  }
  spawn.Streams[1] = ParentDescriptor{output.write.get()};
  spawn.Streams[2] = ParentDescriptor{error.write.get()};

  auto child = Start(loop, spawn);
  const KillUnlessReaped guard{child};
  // Only the child's copies left, so the pipes reach end of file once it and its descendants close them.
  output.write.reset();
  error.write.reset();
  if (input) input->read.reset();

  asio::co_spawn(loop, CaptureAsync(state, state->output), asio::detached);
  asio::co_spawn(loop, CaptureAsync(state, state->error), asio::detached);
  if (!state->inputDone) asio::co_spawn(loop, FeedAsync(state), asio::detached);

  std::optional<TimeoutSource> deadline;
  if (request.Timeout > std::chrono::milliseconds::zero()) deadline.emplace(loop, request.Timeout, cancel);
  const LinkedStopSource stop(deadline ? deadline->Token() : cancel, state->overLimit.Token());
  const bool endedByItself = co_await child.WaitForExitAsync(stop.Token());
  const bool timedOut = !endedByItself && deadline && deadline->TimedOut();
  const bool overLimit = state->overLimit.StopRequested();
  if (!endedByItself || overLimit) {
    // Ends: the time-out, a cancellation, or too much output (the child may have ended meanwhile: its tree
    // is still killed, the kill of an ended child does nothing).
    co_await child.KillTreeAsync(killer);
    co_await child.WaitForExitAsync();
  }
  child.TryReap();

  if (!state->PipesDone()) {
    {
      TimeoutSource grace(loop, kPipeGracePeriod);
      while (!state->PipesDone() && !grace.TimedOut()) {
        try {
          co_await state->changed.WaitAsync(grace.Token());
        } catch (const OperationCanceledError&) {
        }
      }
    }
    if (!state->PipesDone()) {
      // A descendant still holds them.
      state->closing = true;
      boost::system::error_code ignored;
      state->output.stream.cancel(ignored);
      state->error.stream.cancel(ignored);
      state->input.cancel(ignored);
      while (!state->PipesDone()) co_await state->changed.WaitAsync();
    }
  }

  if (!endedByItself && !timedOut && !overLimit) throw OperationCanceledError();
  ProcessRunResult result;
  result.ExitCode = child.ExitCode().value_or(-1);
  result.StandardOutput = std::move(state->output.text);
  result.StandardError = std::move(state->error.text);
  result.StandardOutputTruncated = state->output.truncated;
  result.StandardErrorTruncated = state->error.truncated;
  result.TimedOut = timedOut;
  result.OutputLimitReached = overLimit;
  co_return result;
}

}  // namespace

ProcessRunner::ProcessRunner(asio::any_io_executor loop, ProcessTreeKiller& killer)
    : loop_(std::move(loop)), killer_(killer) {
  // Writing the input of a child that has closed it raises SIGPIPE, which would end the daemon.
  IgnoreSigpipe();
}

asio::awaitable<ProcessRunResult> ProcessRunner::RunAsync(ProcessRunRequest request,
                                                          CancellationToken cancel) {
  const auto outer = co_await asio::this_coro::cancellation_state;
  if (outer.cancelled() != asio::cancellation_type::none) throw OperationCanceledError();
  cancel.ThrowIfCancellationRequested();

  // The run goes on in a coroutine of its own that no cancellation of ours can cut short: one only asks it
  // to stop, and it completes once the tree is reaped and the pipes are closed.
  StopSource awaiterStop;
  LinkedStopSource stop(cancel, awaiterStop.Token());
  auto initiation = [this, &request, &stop, &awaiterStop](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([source = awaiterStop](asio::cancellation_type) mutable { source.RequestStop(); });
    }
    const auto home = asio::get_associated_executor(handler, loop_);
    auto complete = [handler = std::move(handler)](std::exception_ptr error,
                                                   ProcessRunResult result) mutable {
      if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) slot.clear();
      std::move(handler)(error, std::move(result));
    };
    asio::co_spawn(loop_, RunToEndAsync(loop_, killer_, std::move(request), stop.Token()),
                   asio::bind_executor(home, std::move(complete)));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::exception_ptr, ProcessRunResult)>(initiation,
                                                                                      asio::use_awaitable);
}

pid_t ProcessRunner::StartDetached(const ProcessRunRequest& request) {
  auto spawn = ToSpawnRequest(request);
  // Standard input, output and error stay at /dev/null; a session of its own, so that nothing of the
  // daemon's terminal reaches it.
  spawn.Grouping = ChildGrouping::OwnSession;
  // Reaped by its exit watch whenever it ends.
  auto child = Start(loop_, spawn);
  const pid_t pid = child.Pid();
  child.Abandon();
  return pid;
}

}  // namespace morvantel::platform::process
