/*
 * Binds the pseudo-console functions once per process and converts between UTF-8 and UTF-16 in two
 * passes: the first call measures, and the second fills a buffer of exactly that size.
 */
#include "Morvantel.Cli.Daemon/Pty/Windows/ConPtyInterop.h"

namespace morvantel::daemon::conpty {

const PseudoConsoleApi& PseudoConsoleApi::Get() {
  // A function-local static is initialised once even when threads race, so every caller shares one
  // binding, a failed one included.
  static const PseudoConsoleApi api = [] {
    PseudoConsoleApi bound;
    // kernel32 is loaded in every Windows process, and GetModuleHandleW takes no reference that
    // would need releasing.
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) {
      bound.LookupError = ::GetLastError();
      return bound;
    }
    // The casts go through a plain function pointer: the looked-up address has the declared signature.
    bound.Create = reinterpret_cast<CreateFn>(
        reinterpret_cast<void (*)()>(::GetProcAddress(kernel, "CreatePseudoConsole")));
    bound.Resize = reinterpret_cast<ResizeFn>(
        reinterpret_cast<void (*)()>(::GetProcAddress(kernel, "ResizePseudoConsole")));
    bound.Close = reinterpret_cast<CloseFn>(
        reinterpret_cast<void (*)()>(::GetProcAddress(kernel, "ClosePseudoConsole")));
    // The failure is kept so that Spawn can report it later as an HRESULT.
    if (!bound.Available()) bound.LookupError = ::GetLastError();
    return bound;
  }();
  return api;
}

std::wstring Utf8ToWide(std::string_view text) {
  if (text.empty()) return {};
  // The explicit length means text need not be NUL-terminated and the result carries no
  // terminator; é, two UTF-8 bytes, is one UTF-16 unit.
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string WideToUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  // The count is in UTF-8 bytes: the single UTF-16 unit of € becomes three.
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr,
                        nullptr);
  return narrow;
}

}  // namespace morvantel::daemon::conpty
