#include "Morvantel.Platform/Fs/CopyFileData.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Morvantel.Platform/Core/IoErrors.h"
#include "Morvantel.Platform/Fs/WriteAll.h"

namespace morvantel::platform::fs {
namespace {

// Copies [offset, end) at the same offsets; stops early when the source ends sooner (it shrank).
void CopyRange(int from, int to, off_t offset, off_t end, bool& ranged,
               const std::filesystem::path& shownAs) {
  char buffer[64 * 1024];
  while (offset < end) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(end - offset, off_t{1} << 30));
    if (ranged) {
      loff_t in = offset;
      loff_t out = offset;
      const ssize_t n = ::copy_file_range(from, &in, to, &out, want, 0);
      if (n > 0) {
        offset += n;
        continue;
      }
      if (n == 0) return;
      if (errno == EINTR) continue;
      // Some file systems have no ranged copy; the plain loop goes on from where it stopped.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
        ThrowIoError("Cannot copy to", shownAs, errno);
      ranged = false;
    }
    const ssize_t n = ::pread(from, buffer, std::min(want, sizeof buffer), offset);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowIoError("Cannot read the source of", shownAs, errno);
    }
    if (::lseek(to, offset, SEEK_SET) < 0) ThrowIoError("Cannot copy to", shownAs, errno);
    const auto written = WriteAll(to, std::string_view(buffer, static_cast<std::size_t>(n)));
    if (written.Error != 0) ThrowIoError("Cannot copy to", shownAs, written.Error);
    offset += n;
  }
}

}  // namespace

void CopyFileData(int from, int to, const std::filesystem::path& shownAs) {
  struct stat source {};
  if (::fstat(from, &source) != 0) ThrowIoError("Cannot inspect the source of", shownAs, errno);
  const off_t size = source.st_size;
  bool ranged = true;
  off_t at = 0;
  while (at < size) {
    off_t data = ::lseek(from, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      if (errno != EINVAL) ThrowIoError("Cannot read the source of", shownAs, errno);
      data = at;  // no hole support here: everything counts as data
    }
    off_t hole = ::lseek(from, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    CopyRange(from, to, data, std::min(hole, size), ranged, shownAs);
    at = hole;
  }
  // The holes at the end, and the size, whatever the last extent was.
  if (::ftruncate(to, size) != 0) ThrowIoError("Cannot copy to", shownAs, errno);
}

}  // namespace morvantel::platform::fs
