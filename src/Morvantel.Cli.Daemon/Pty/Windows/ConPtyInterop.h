#pragma once
// The Windows side of the pseudo console: one RAII owner per handle, the three pseudo-console functions
// looked up in kernel32 on first use (so a Windows without them fails the start with a clear error rather
// than the daemon's load), and the UTF-8/UTF-16 conversions. Include only from the Windows folder's sources.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

namespace morvantel::daemon::conpty {

// Owns one kernel handle; null and INVALID_HANDLE_VALUE both mean "none". Move-only.
class UniqueHandle {
 public:
  UniqueHandle() noexcept = default;
  explicit UniqueHandle(HANDLE handle) noexcept : handle_(handle) {}
  ~UniqueHandle() { Reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE Get() const noexcept { return handle_; }
  HANDLE* Receive() noexcept {
    Reset();
    return &handle_;
  }
  bool Valid() const noexcept { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() noexcept { return std::exchange(handle_, nullptr); }
  // Closing errors are ignored: the handle is gone either way.
  void Reset(HANDLE handle = nullptr) noexcept {
    if (Valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The pseudo-console functions, bound once. Each call captures the thread's last error right after it.
struct PseudoConsoleApi {
  using CreateFn = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD, HPCON*);
  using ResizeFn = HRESULT(WINAPI*)(HPCON, COORD);
  using CloseFn = void(WINAPI*)(HPCON);

  CreateFn Create = nullptr;
  ResizeFn Resize = nullptr;
  CloseFn Close = nullptr;
  // GetLastError of the failed lookup when a function is missing, else 0.
  DWORD LookupError = 0;

  bool Available() const { return Create != nullptr && Resize != nullptr && Close != nullptr; }
  // Thread-safe; looked up on the first call.
  static const PseudoConsoleApi& Get();
};

std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

}  // namespace morvantel::daemon::conpty
