/*
 * Runs one program under a Windows pseudo console and drives it from a single asio loop. Spawn
 * resolves the command, builds its command line and environment, creates two pipes and the
 * console, and starts the process; the object then owns the input pipe's write end, the output
 * pipe's read end, the process handle and the console. ReadOutputAsync polls the output pipe,
 * because these pipes give no readiness event, and ends the output once the program has exited and
 * gone quiet; writes, termination and waits also poll on timers. DisposeAsync stops every wait
 * through stop_, kills a live program and closes the handles in the order the console needs.
 */
#include "Morvantel.Cli.Daemon/Pty/Windows/ConPtyProcess.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <thread>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "Morvantel.Cli.Daemon/Pty/IPtyProcessFactory.h"
#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Core/Invariant.h"

namespace morvantel::daemon {

namespace {

using conpty::UniqueHandle;
using conpty::Utf8ToWide;

// Win32 error numbers go into the message in decimal, as GetLastError returned them.
[[noreturn]] void ThrowWindowsError(std::string_view call, DWORD error) {
  throw PtySpawnError(std::string(call) + " failed: " + std::to_string(error));
}

// The HRESULT is written as eight upper-case hex digits, which fit the 16-byte buffer with the
// terminator.
[[noreturn]] void ThrowHresult(std::string_view call, HRESULT result) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08lX", static_cast<unsigned long>(result));
  throw PtySpawnError(std::string(call) + " failed: HRESULT 0x" + hex);
}

// Compares the last suffix.size() characters ordinally with case ignored, so "RUN.CMD" matches
// ".cmd"; a text shorter than the suffix never matches.
bool EndsWithIgnoringCase(const std::wstring& text, std::wstring_view suffix) {
  if (text.size() < suffix.size()) return false;
  return ::CompareStringOrdinal(text.data() + (text.size() - suffix.size()), static_cast<int>(suffix.size()),
                                suffix.data(), static_cast<int>(suffix.size()), TRUE) == CSTR_EQUAL;
}

bool IsSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// True only when the last dot comes after the last separator or drive colon and is not the final
// character: "tools\run.cmd" has an extension, while "v1.2\run" and "run." do not.
bool HasExtension(const std::wstring& path) {
  const auto dot = path.find_last_of(L'.');
  if (dot == std::wstring::npos || dot + 1 == path.size()) return false;
  const auto separator = path.find_last_of(L"\\/:");
  return separator == std::wstring::npos || dot > separator;
}

// A leading slash or backslash, or a colon in second place, counts as rooted; "C:run" counts as
// rooted too, so it is never searched on PATH.
bool IsRooted(const std::wstring& path) {
  return (!path.empty() && IsSeparator(path[0])) || (path.size() >= 2 && path[1] == L':');
}

// Directories do not count, so a folder named like the program is passed over in the search.
bool FileExists(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// No separator is added after an empty folder, after one that already ends in a separator, or
// after a bare drive such as "C:".
std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  if (folder.empty() || IsSeparator(folder.back()) || folder.back() == L':') return folder + name;
  return folder + L'\\' + name;
}

// Ordinal order with case ignored, so that environment names that differ only in case are one map
// key.
bool LessIgnoringCase(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                TRUE) == CSTR_LESS_THAN;
}

struct IgnoringCase {
  bool operator()(const std::wstring& a, const std::wstring& b) const { return LessIgnoringCase(a, b); }
};

// The attribute list of one CreateProcessW call; deleted and freed whatever happens.
class AttributeList {
 public:
  // The first call only reports the size needed for one attribute; the vector then holds the list
  // for as long as this object lives, which must cover the CreateProcessW call.
  explicit AttributeList(HPCON console) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      const DWORD error = ::GetLastError();
      list_ = nullptr;
      ThrowWindowsError("InitializeProcThreadAttributeList", error);
    }
    // Attaches the pseudo console, so that the child starts inside it instead of inheriting the
    // daemon's console.
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console, sizeof(HPCON),
                                     nullptr, nullptr)) {
      const DWORD error = ::GetLastError();
      ::DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
      ThrowWindowsError("UpdateProcThreadAttribute", error);
    }
  }
  ~AttributeList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST Get() const { return list_; }

 private:
  std::vector<unsigned char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A pseudo console closed unless handed over.
class ConsoleOwner {
 public:
  // Spawn keeps the new console here so that a throw before the process object exists closes it;
  // Release hands it over.
  explicit ConsoleOwner(HPCON console) : console_(console) {}
  ~ConsoleOwner() {
    if (console_ != nullptr) conpty::PseudoConsoleApi::Get().Close(console_);
  }
  ConsoleOwner(const ConsoleOwner&) = delete;
  ConsoleOwner& operator=(const ConsoleOwner&) = delete;
  HPCON Release() { return std::exchange(console_, nullptr); }

 private:
  HPCON console_;
};

platform::IoError ClosedError() {
  return platform::IoError("The terminal is closed");
}

// Chunks read back to back before the reader lets the rest of the loop run.
constexpr int kReadsBeforeYield = 16;

}  // namespace

// Returns the program path and whether it must be started through cmd.exe. A name with an
// extension that exists is taken as is (a relative one resolves against the daemon's current
// directory), a rooted name tries .exe and then .cmd, and any other name is searched for in the
// PATH folders in order. When nothing is found, the name is returned unchanged and CreateProcessW
// is left to fail on it.
std::pair<std::wstring, bool> ConPtyProcess::ResolveCommand(const std::wstring& command) {
  if (!command.empty() && HasExtension(command) && FileExists(command))
    return {command, EndsWithIgnoringCase(command, L".cmd")};
  if (IsRooted(command)) {
    if (FileExists(command + L".exe")) return {command + L".exe", false};
    if (FileExists(command + L".cmd")) return {command + L".cmd", true};
    return {command, false};
  }
  // The first call returns the length including the terminator and the second returns it without,
  // so the resize trims the terminator off.
  const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size > 0) {
    std::wstring path(size, L'\0');
    path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), size));
    std::size_t start = 0;
    // Splits on ';' up to and including the last segment, after which start passes the end and the
    // loop stops; empty segments, as in "C:\a;;C:\b" or after a trailing ';', are skipped.
    while (start <= path.size()) {
      const auto end = std::min(path.find(L';', start), path.size());
      const std::wstring folder = path.substr(start, end - start);
      start = end + 1;
      if (folder.empty()) continue;
      // Each folder is tried with the name as given, then with .exe, then with .cmd, before the
      // next folder is tried.
      const auto candidate = Join(folder, command);
      if (FileExists(candidate)) return {candidate, false};
      if (FileExists(candidate + L".exe")) return {candidate + L".exe", false};
      if (FileExists(candidate + L".cmd")) return {candidate + L".cmd", true};
    }
  }
  return {command, false};
}

// Quotes for the usual Windows argument parsing: backslashes are literal unless a quote follows
// them, so before a quote they are doubled and one more escapes the quote. For example, a\"b
// becomes "a\\\"b".
std::wstring ConPtyProcess::QuoteArg(const std::wstring& argument) {
  // An argument with no space, tab or quote is passed bare; an empty one still needs quotes to
  // count as an argument.
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      quoted.append(2 * backslashes + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(2 * backslashes, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

// Quotes one word of the line that cmd.exe /c runs for a .cmd program, where both cmd.exe's own
// parsing and the script's argument parsing apply to it.
std::wstring ConPtyProcess::QuoteForInterpreter(const std::wstring& argument) {
  // cmd.exe ends the command at a line break; what follows would be lost or run as a command of its own.
  if (argument.find_first_of(std::wstring(L"\r\n\0", 3)) != std::wstring::npos)
    throw PtySpawnError("an argument for a .cmd program contains a line break, which cmd.exe cannot pass on");
  // Quoted unless it holds only characters that mean nothing to cmd.exe; a trailing backslash is quoted too,
  // so that a script's "%~1" cannot turn it into an escape of its closing quote.
  static constexpr std::wstring_view kPlain = L"#$*+-./:?@\\_";
  // C:\tools\a.txt stays bare because every character is alphanumeric or in kPlain, while a&b, or
  // any space, forces quotes; characters at or above 0x80 never force quotes by themselves.
  bool quote = argument.empty() || argument.back() == L'\\';
  for (wchar_t c : argument) {
    const bool ascii = c < 0x80;
    const bool alphanumeric =
        (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
    if ((ascii && !alphanumeric && kPlain.find(c) == std::wstring_view::npos) || c < 0x20 || c == 0x7F)
      quote = true;
  }
  std::wstring written;
  if (quote) written.push_back(L'"');
  std::size_t backslashes = 0;
  // Each backslash is written at once and counted, so that the run can be written again before a
  // quote, which doubles it, or before the closing quote.
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      written.push_back(c);
      continue;
    }
    // For example, a\"b is written as "a\\""b", quoted because a quote is not in kPlain.
    if (c == L'"') {
      // Doubled backslashes before it, then the quote doubled: cmd.exe's quoting state flips twice and stays
      // in step, and the program reads one literal quote.
      written.append(backslashes, L'\\');
      written.push_back(L'"');
    } else if (c == L'%') {
      // "%cd:~,%" expands to nothing and stops cmd.exe from reading %NAME% as a variable.
      written.append(L"%%cd:~,");
    }
    backslashes = 0;
    // The character itself follows whatever was inserted before it, so %PATH% becomes
    // "%%cd:~,%PATH%%cd:~,%", quoted because % is not in kPlain.
    written.push_back(c);
  }
  // The trailing backslashes were already written once in the loop; writing them again doubles
  // them before the closing quote.
  if (quote) {
    written.append(backslashes, L'\\');
    written.push_back(L'"');
  }
  return written;
}

// Builds the UTF-16 block that CreateProcessW takes with CREATE_UNICODE_ENVIRONMENT: the daemon's
// own variables, TERM forced to kPtyTerminalType, the removed variables dropped, then the
// additions, which may set TERM or a removed name again. Names compare without regard to case, so
// an addition named path replaces the value of an inherited Path and keeps the inherited spelling.
std::wstring ConPtyProcess::BuildEnvironmentBlock(
    const std::optional<std::map<std::string, std::string>>& additions) {
  std::map<std::wstring, std::wstring, IgnoringCase> variables;
  if (wchar_t* strings = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      // The search starts after the first character, so that a leading '=' is never taken as the
      // separator.
      const auto equals = text.find(L'=', 1);
      // Entries that begin with "=" are the per-drive current directories, no variables.
      if (text.front() == L'=' || equals == std::wstring_view::npos) continue;
      variables.insert_or_assign(std::wstring(text.substr(0, equals)), std::wstring(text.substr(equals + 1)));
    }
    ::FreeEnvironmentStringsW(strings);
  }
  variables.insert_or_assign(L"TERM", Utf8ToWide(kPtyTerminalType));
  for (const auto name : kPtyRemovedVariables) variables.erase(Utf8ToWide(name));
  if (additions) {
    for (const auto& [name, value] : *additions) {
      // An empty name, or one that contains '=', could not be told apart from its value in the
      // block, so it fails the spawn.
      if (name.empty() || name.find('=') != std::string::npos)
        throw PtySpawnError("invalid environment variable name: \"" + name + "\"");
      variables.insert_or_assign(Utf8ToWide(name), Utf8ToWide(value));
    }
  }
  // Entries come out in the map's case-insensitive order, each ended by a NUL, and one more NUL
  // ends the block: A=1 and B=2 give A=1\0B=2\0\0, and no variables at all give two NULs.
  std::wstring block;
  for (const auto& [name, value] : variables) {
    block.append(name).append(L"=").append(value).push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Checks come first, the command line and then the working directory, so a bad request fails
// before any handle exists; then come the pipes, the console, the attribute list and the process.
// Each handle sits in an RAII holder until the new object takes it, so a throw at any step closes
// whatever was already made.
std::shared_ptr<ConPtyProcess> ConPtyProcess::Spawn(
    asio::any_io_executor loop, const PtyTimings& timings, const std::string& command,
    const std::vector<std::string>& args, const std::string& workingDirectory,
    const std::optional<std::map<std::string, std::string>>& additions, std::uint16_t columns,
    std::uint16_t rows) {
  const auto [program, viaInterpreter] = ResolveCommand(Utf8ToWide(command));
  std::wstring line;
  // For a .cmd program the whole line runs as cmd.exe /c "...", with each word quoted for cmd.exe;
  // QuoteForInterpreter rejects a NUL there along with line breaks.
  if (viaInterpreter) {
    // The outer quotes are the ones cmd.exe /c strips; everything between them stays as written.
    line = L"cmd.exe /c \"" + QuoteForInterpreter(program);
    for (const auto& arg : args) line += L" " + QuoteForInterpreter(Utf8ToWide(arg));
    line += L"\"";
  } else {
    line = QuoteArg(program);
    for (const auto& arg : args) {
      // A NUL would cut the command line short, so it fails the spawn instead.
      if (arg.find('\0') != std::string::npos) throw PtySpawnError("an argument contains a NUL character");
      line += L" " + QuoteArg(Utf8ToWide(arg));
    }
  }

  // CreateProcessW reports a missing directory as a number that is easy to mistake for a missing program.
  const std::wstring directory = Utf8ToWide(workingDirectory);
  const DWORD attributes = ::GetFileAttributesW(directory.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    throw PtySpawnError("working directory " + workingDirectory + ": not a directory");

  const auto& api = conpty::PseudoConsoleApi::Get();
  // A Windows without the pseudo-console functions fails here, with the lookup's error given as an
  // HRESULT.
  if (!api.Available()) ThrowHresult("CreatePseudoConsole", HRESULT_FROM_WIN32(api.LookupError));

  // Not inheritable: the pseudo console takes its own references, and an inheritable pipe end would leak into
  // every other child the daemon starts with handle inheritance.
  UniqueHandle inputRead;
  UniqueHandle inputWrite;
  if (!::CreatePipe(inputRead.Receive(), inputWrite.Receive(), nullptr, 0))
    ThrowWindowsError("CreatePipe (input)", ::GetLastError());
  UniqueHandle outputRead;
  UniqueHandle outputWrite;
  if (!::CreatePipe(outputRead.Receive(), outputWrite.Receive(), nullptr, 0))
    ThrowWindowsError("CreatePipe (output)", ::GetLastError());

  HPCON console = nullptr;
  const COORD size{static_cast<SHORT>(columns), static_cast<SHORT>(rows)};
  if (const HRESULT result = api.Create(size, inputRead.Get(), outputWrite.Get(), 0, &console);
      FAILED(result))
    ThrowHresult("CreatePseudoConsole", result);
  ConsoleOwner consoleOwner(console);
  // The console now holds its own references to these two ends. Dropping ours lets the output pipe
  // break once the console host closes it, which is how ReadOutputAsync learns that all output has
  // been read.
  inputRead.Reset();
  outputWrite.Reset();

  // Writes to a full input pipe return at once instead of blocking the loop.
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  ::SetNamedPipeHandleState(inputWrite.Get(), &mode, nullptr, nullptr);

  // Must stay alive until CreateProcessW returns, which its scope ensures.
  const AttributeList attributeList(console);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(STARTUPINFOEXW);
  // The standard handles stay null: the child talks only to the pseudo console.
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.lpAttributeList = attributeList.Get();

  std::wstring environment = BuildEnvironmentBlock(additions);
  // CreateProcessW may write into its command-line buffer, so it gets a mutable copy ending in a
  // NUL.
  std::vector<wchar_t> commandLine(line.begin(), line.end());
  commandLine.push_back(L'\0');
  PROCESS_INFORMATION info{};
  // With bInheritHandles FALSE, the child inherits none of the daemon's handles and reaches the
  // console only through the attribute list.
  if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, environment.data(),
                        directory.c_str(), &startup.StartupInfo, &info))
    ThrowWindowsError("CreateProcessW", ::GetLastError());
  // The thread handle is not needed; only the process handle is kept, for the exit code and the
  // kill.
  UniqueHandle process(info.hProcess);
  ::CloseHandle(info.hThread);

  Handles handles;
  handles.InputWrite = std::move(inputWrite);
  handles.OutputRead = std::move(outputRead);
  handles.Process = std::move(process);
  handles.Console = console;
  handles.Pid = static_cast<std::int32_t>(info.dwProcessId);
  // If building the object fails while handles still holds the process, the started program is
  // killed rather than left running with no owner; consoleOwner, not yet released, then closes the
  // console.
  try {
    auto created = std::make_shared<ConPtyProcess>(PrivateTag{}, loop, timings, std::move(handles));
    consoleOwner.Release();
    return created;
  } catch (...) {
    if (handles.Process.Valid()) ::TerminateProcess(handles.Process.Get(), 1);
    throw;
  }
}

// Reachable only through Spawn, which PrivateTag enforces; the object takes over every handle in
// handles, and console_ is closed only through CloseConsole.
ConPtyProcess::ConPtyProcess(PrivateTag, asio::any_io_executor loop, const PtyTimings& timings,
                             Handles handles)
    : loop_(loop),
      timings_(timings),
      pid_(handles.Pid),
      inputWrite_(std::move(handles.InputWrite)),
      outputRead_(std::move(handles.OutputRead)),
      process_(std::move(handles.Process)),
      console_(handles.Console),
      writeLock_(loop, 1) {}

// A disposed object has already killed the program and closed every handle. Each coroutine holds
// self, so none is running when this runs, and the console can be closed on this thread.
ConPtyProcess::~ConPtyProcess() {
  if (disposed_) return;
  // Released without DisposeAsync: the program must not outlive its owner.
  if (!HasExited() && process_.Valid()) ::TerminateProcess(process_.Get(), 1);
  outputRead_.Reset();
  inputWrite_.Reset();
  CloseConsole(false);
}

std::optional<std::int32_t> ConPtyProcess::ExitCode() const {
  if (!HasExited()) return std::nullopt;
  return exitCode_.load(std::memory_order_relaxed);
}

// The only place an exit is recorded. The code is stored before exited_ is set with release order,
// so a reader that sees exited_ also sees the code; a failing GetExitCodeProcess or the
// STILL_ACTIVE value leaves the program counted as running.
void ConPtyProcess::CheckExited() {
  if (HasExited() || !process_.Valid()) return;
  DWORD code = 0;
  if (!::GetExitCodeProcess(process_.Get(), &code) || code == STILL_ACTIVE) return;
  exitCode_.store(static_cast<std::int32_t>(code), std::memory_order_relaxed);
  exited_.store(true, std::memory_order_release);
}

// Writes 0x03, the byte a terminal sends for Ctrl+C, into the console's input, giving the program
// a chance to stop before TerminateCoreAsync kills it.
void ConPtyProcess::SendInterrupt() {
  if (HasExited() || !inputWrite_.Valid()) return;
  const char interrupt = '\x03';
  DWORD written = 0;
  // The pipe does not block: a full input buffer drops the byte, and the kill follows.
  ::WriteFile(inputWrite_.Get(), &interrupt, 1, &written, nullptr);
}

// Runs at most once, because the first caller swaps consoleClosed_ to 1. With offLoop the close
// runs on a detached thread that copies the function and the console handle and never touches this
// object, so the reader on the loop can keep draining output while the close completes.
void ConPtyProcess::CloseConsole(bool offLoop) {
  if (consoleClosed_.exchange(1) != 0) return;
  const auto close = conpty::PseudoConsoleApi::Get().Close;
  if (offLoop) {
    try {
      std::thread([close, console = console_] { close(console); }).detach();
      return;
    } catch (...) {
      // No thread to be had: close here.
    }
  }
  close(console_);
}

// The exit is checked first, so ExitCode is already set by the time the reader returns nullopt for
// the end.
void ConPtyProcess::EndOutput() {
  CheckExited();
  outputEnded_ = true;
}

// Returns the next chunk, or nullopt for the end of output, a cancellation or a dispose. Only one
// call may run at a time, which reading_ enforces, and self keeps the object alive across the
// waits. Each call delivers at most one read, so the idle and drain state lives in members and
// carries over from call to call.
asio::awaitable<std::optional<PtyChunk>> ConPtyProcess::ReadOutputAsync(platform::CancellationToken cancel) {
  auto self = shared_from_this();
  MORVANTEL_INVARIANT(!reading_);
  reading_ = true;
  struct ReadingScope {
    bool& reading;
    ~ReadingScope() { reading = false; }
  } scope{reading_};
  // Either the caller's token or DisposeAsync's stop_ ends the read.
  platform::LinkedStopSource combined(cancel, stop_.Token());
  int reads = 0;

  for (;;) {
    if (outputEnded_ || disposed_ || combined.StopRequested()) co_return std::nullopt;
    if (++reads > kReadsBeforeYield) {
      reads = 0;
      bool cancelled = false;
      try {
        co_await platform::DelayAsync(std::chrono::milliseconds(0), combined.Token());
      } catch (const platform::OperationCanceledError&) {
        cancelled = true;
      }
      if (cancelled) co_return std::nullopt;
      continue;
    }
    DWORD available = 0;
    // PeekNamedPipe reports how many bytes are waiting without blocking; the pipe has no readiness
    // event, so an empty pipe is polled rather than read.
    if (!::PeekNamedPipe(outputRead_.Get(), nullptr, 0, nullptr, &available, nullptr)) {
      // Broken pipe: the console host has gone, and everything it wrote has been read.
      EndOutput();
      continue;
    }
    if (available > 0) {
      idlePolls_ = 0;
      DWORD count = 0;
      const auto room = readArena_.Reserve(kPtyReadChunkSize);
      // Reading no more than is available keeps ReadFile from blocking the loop. The arena's room
      // is at most kPtyReadChunkSize, so 10,000 waiting bytes arrive as 4096, 4096 and 1808 over
      // three calls when the block has room.
      const DWORD wanted = std::min<DWORD>(available, static_cast<DWORD>(room.size()));
      if (!::ReadFile(outputRead_.Get(), room.data(), wanted, &count, nullptr) || count == 0) {
        EndOutput();
        continue;
      }
      // While draining, the bytes read since the console was closed are counted; the chunk that
      // reaches DrainLimit is still delivered, and the next call ends the output.
      if (draining_ && (drained_ += count) >= timings_.DrainLimit) EndOutput();
      // The chunk is returned without a copy, because the read wrote straight into the arena's
      // block.
      co_return readArena_.Commit(count);
    }
    reads = 0;
    if (draining_) {
      // The drain lasts at most DefaultTimeout (5000 ms by default) after the console was closed,
      // even if the pipe never breaks.
      if (std::chrono::steady_clock::now() >= drainDeadline_) EndOutput();
    } else {
      CheckExited();
      // The sixth empty poll in a row after the exit: the program's output is complete. Closing the pseudo
      // console makes the host flush and close the pipe; what it still writes is read until the pipe breaks.
      if (HasExited() && ++idlePolls_ > 5) {
        // The close goes off the loop because it can wait until the output is drained, and this
        // coroutine is the one that drains it.
        CloseConsole(true);
        draining_ = true;
        drainDeadline_ = std::chrono::steady_clock::now() + timings_.DefaultTimeout;
        // Loops straight back to read whatever the flushing host writes.
        continue;
      }
    }
    // A cancelled delay ends the read with nullopt rather than an exception.
    bool cancelled = false;
    try {
      co_await platform::DelayAsync(timings_.IdlePoll, combined.Token());
    } catch (const platform::OperationCanceledError&) {
      cancelled = true;
    }
    if (cancelled) co_return std::nullopt;
  }
}

// Both overloads take the data by value, so it lives in the coroutine frame and the span stays
// valid across every wait in WriteBytesAsync.
asio::awaitable<void> ConPtyProcess::WriteAsync(std::string text) {
  co_await WriteBytesAsync(std::as_bytes(std::span(text)));
}

asio::awaitable<void> ConPtyProcess::WriteAsync(std::vector<std::byte> bytes) {
  co_await WriteBytesAsync(bytes);
}

asio::awaitable<void> ConPtyProcess::WriteBytesAsync(std::span<const std::byte> bytes) {
  auto self = shared_from_this();
  if (disposed_) throw ClosedError();
  const auto timedOut = [this] {
    return platform::TimeoutError("The program did not take its input within " +
                                  std::to_string(timings_.WriteTimeout.count()) + " ms");
  };
  // One deadline covers both the wait for writeLock_ and the writes: with the default 10000 ms, a
  // program that reads nothing makes the call fail with TimeoutError about 10 s after it began.
  const auto deadline = std::chrono::steady_clock::now() + timings_.WriteTimeout;
  std::optional<platform::AsyncSemaphore::Permit> permit;
  {
    platform::TimeoutSource lockDeadline(loop_, timings_.WriteTimeout, stop_.Token());
    try {
      // The permit is held until the coroutine ends, across every partial write and wait below, so
      // another write waits its turn here.
      permit.emplace(co_await writeLock_.LockAsync(lockDeadline.Token()));
    } catch (const platform::OperationCanceledError&) {
      // The cancellation is told apart by its cause: the time-out gives TimeoutError, DisposeAsync
      // gives ClosedError, and any other cancellation is rethrown.
      if (lockDeadline.TimedOut()) throw timedOut();
      if (disposed_) throw ClosedError();
      throw;
    }
  }
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    if (disposed_) throw ClosedError();
    DWORD written = 0;
    // At most 64 KiB go to each WriteFile; the pipe does not block, so WriteFile takes what fits
    // and returns at once, possibly having written 0 bytes.
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - offset, 64 * 1024));
    if (!::WriteFile(inputWrite_.Get(), bytes.data() + offset, wanted, &written, nullptr))
      throw platform::IoError("Writing to the terminal failed: " + std::to_string(::GetLastError()));
    // Partial writes only advance offset; after a time-out, the bytes already taken stay in the
    // pipe.
    offset += written;
    if (written > 0) continue;
    // The input pipe is full.
    if (std::chrono::steady_clock::now() >= deadline) throw timedOut();
    try {
      // Waits IdlePoll (10 ms by default) for the program to read; only DisposeAsync cancels this
      // wait.
      co_await platform::DelayAsync(timings_.IdlePoll, stop_.Token());
    } catch (const platform::OperationCanceledError&) {
      if (disposed_) throw ClosedError();
      throw;
    }
  }
}

void ConPtyProcess::Resize(std::uint16_t columns, std::uint16_t rows) {
  // Ignored after a dispose, once the console is closed, and for a zero width or height; the
  // resize's own result is not reported.
  if (disposed_ || consoleClosed_.load() != 0 || columns == 0 || rows == 0) return;
  conpty::PseudoConsoleApi::Get().Resize(console_,
                                         COORD{static_cast<SHORT>(columns), static_cast<SHORT>(rows)});
}

// Does nothing after a dispose; the time-out defaults to DefaultTimeout.
asio::awaitable<void> ConPtyProcess::TerminateAsync(std::optional<std::chrono::milliseconds> timeout) {
  auto self = shared_from_this();
  if (disposed_) co_return;
  co_await TerminateCoreAsync(timeout.value_or(timings_.DefaultTimeout));
}

// Asks first, then kills: the interrupt byte, then a check every TerminatePoll (100 ms by default)
// until the exit or the deadline, then TerminateProcess with exit code 1. The check right after
// the kill may already see the exit; otherwise a later CheckExited records it.
asio::awaitable<void> ConPtyProcess::TerminateCoreAsync(std::chrono::milliseconds timeout) {
  CheckExited();
  if (HasExited()) co_return;
  SendInterrupt();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  try {
    while (!HasExited() && std::chrono::steady_clock::now() < deadline) {
      CheckExited();
      if (!HasExited()) co_await platform::DelayAsync(timings_.TerminatePoll);
    }
  } catch (...) {
    // The awaiting coroutine was cancelled: go straight to the kill.
  }
  if (!HasExited() && process_.Valid()) {
    ::TerminateProcess(process_.Get(), 1);
    CheckExited();
  }
}

// Returns after the exit, a dispose or the time-out and throws in none of these cases, so callers
// read HasExited or ExitCode to learn which one happened. Polls every WaitPoll, 50 ms by default.
asio::awaitable<void> ConPtyProcess::WaitForExitAsync(std::optional<std::chrono::milliseconds> timeout) {
  auto self = shared_from_this();
  if (disposed_ || HasExited()) co_return;
  const auto start = std::chrono::steady_clock::now();
  const auto limit = timeout.value_or(timings_.DefaultTimeout);
  try {
    while (!HasExited() && !disposed_ && std::chrono::steady_clock::now() - start < limit) {
      CheckExited();
      if (!HasExited()) co_await platform::DelayAsync(timings_.WaitPoll);
    }
  } catch (...) {
    // The awaiting coroutine was cancelled: the wait is over.
  }
}

// The object is marked disposed before anything else, so concurrent reads and writes see it, and
// stop_ wakes their waits. A live program then gets TerminateCoreAsync's interrupt and kill with
// DefaultTimeout.
asio::awaitable<void> ConPtyProcess::DisposeAsync() {
  auto self = shared_from_this();
  if (disposed_) co_return;
  disposed_ = true;
  stop_.RequestStop();
  if (!HasExited()) {
    co_await TerminateCoreAsync(timings_.DefaultTimeout);
  }
  // Our ends first: with the output end closed the console host cannot wait on us to drain it.
  outputRead_.Reset();
  inputWrite_.Reset();
  CloseConsole(false);
  // The last chance to record the exit code, since CheckExited returns early once process_ is
  // closed.
  CheckExited();
  process_.Reset();
}

}  // namespace morvantel::daemon
