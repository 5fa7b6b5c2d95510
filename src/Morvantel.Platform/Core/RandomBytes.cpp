/*
 * Fills buffers from getrandom until every byte is set and turns bytes into lower-case hex;
 * RandomHex chains the two.
 */
#include "Morvantel.Platform/Core/RandomBytes.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "Morvantel.Platform/Core/IoErrors.h"

namespace morvantel::platform {

void FillRandom(std::span<unsigned char> bytes, std::string_view operation) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes at `filled` and retries on EINTR.
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowIoError(operation, errno);
    }
    filled += static_cast<std::size_t>(got);
  }
}

std::string RandomHex(std::size_t byteCount, std::string_view operation) {
  std::vector<unsigned char> bytes(byteCount);
  FillRandom(bytes, operation);
  return LowerHex(bytes);
}

std::string LowerHex(std::span<const unsigned char> bytes) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    // High nibble first: the byte 0x3A gives "3a".
    hex.push_back(Digits[b >> 4]);
    hex.push_back(Digits[b & 0x0F]);
  }
  return hex;
}

}  // namespace morvantel::platform
