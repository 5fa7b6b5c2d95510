#include "Morvantel.Cli.Core/Config/StandardError.h"

#include <mutex>
#include <string>

#include <unistd.h>

#include "Morvantel.Platform/Fs/WriteAll.h"

namespace morvantel::core {

void WriteStandardErrorLine(std::string_view line) noexcept {
  static std::mutex writeMutex;
  try {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line).push_back('\n');
    std::lock_guard lock(writeMutex);
    platform::fs::WriteAll(STDERR_FILENO, text);
  } catch (...) {
    // Only allocation can fail here; a warning that cannot be built is dropped.
  }
}

}  // namespace morvantel::core
