/*
 * Parses a /proc stat line into a ProcStat and ties a pidfd to one process instance by its start
 * time. The command lies between the first " (" and the last ")", because the name itself may hold
 * spaces or parentheses. After it, fields 3 to 22 are walked one single space at a time.
 */
#include "Morvantel.Platform/Process/ProcStat.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "Morvantel.Platform/Fs/UniqueFd.h"
#include "Morvantel.Platform/Process/Pidfd.h"

namespace morvantel::platform::process {
namespace {

template <typename Number>
bool ParseNumber(std::string_view text, Number& value) noexcept {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text, a bad digit or trailing characters all fail, so "12x" and "" are rejected rather
  // than read as 12 or 0.
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view line) noexcept {
  try {
    const auto open = line.find(" (");
    const auto close = line.rfind(')');
    // Rejects a ")" placed before the name, as in "1) (x"; an empty name, "1 ()", passes with
    // close == open + 2.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2)
      return std::nullopt;
    ProcStat stat;
    if (!ParseNumber(line.substr(0, open), stat.Pid)) return std::nullopt;
    stat.Command = std::string(line.substr(open + 2, close - open - 2));
    std::string_view rest = line.substr(close + 1);
    // Fields are counted from 1, so the state is field 3 and the start time is field 22. Fields
    // without their own case only need to be non-empty.
    for (int field = 3; field <= 22; ++field) {
      if (!rest.starts_with(' ')) return std::nullopt;
      rest.remove_prefix(1);
      // A newline also ends a field. Anything after field 22 is never read.
      const auto end = rest.find_first_of(" \n");
      const std::string_view value = rest.substr(0, end);
      rest.remove_prefix(value.size());
      bool parsed = true;
      switch (field) {
        case 3:
          parsed = value.size() == 1;
          stat.State = parsed ? value.front() : '?';
          break;
        case 4:
          parsed = ParseNumber(value, stat.ParentPid);
          break;
        case 5:
          parsed = ParseNumber(value, stat.ProcessGroup);
          break;
        case 6:
          parsed = ParseNumber(value, stat.Session);
          break;
        case 22:
          parsed = ParseNumber(value, stat.StartTime);
          break;
        default:
          parsed = !value.empty();
          break;
      }
      if (!parsed) return std::nullopt;
    }
    return stat;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<ProcStat> ReadProcStat(pid_t pid) noexcept {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  fs::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // The line is a few hundred bytes (the name has at most 15); /proc files report a size of 0, so they are
  // read until end of file.
  std::array<char, 4096> buffer{};
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::read(fd.get(), buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return ParseProcStat(std::string_view(buffer.data(), filled));
}

int OpenPidfdIfStartedAt(pid_t pid, std::uint64_t startTime) noexcept {
  fs::UniqueFd pidfd(PidfdOpen(pid));
  if (!pidfd) return -1;
  const auto now = ReadProcStat(pid);
  // The pidfd is opened before the start time is read. A pid reused in between shows another start
  // time and is refused, so a returned pidfd names the process that was listed.
  if (!now || now->StartTime != startTime) return -1;
  return pidfd.release();
}

}  // namespace morvantel::platform::process
