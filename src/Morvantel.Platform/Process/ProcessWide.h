#pragma once
// Process-wide settings made once at start-up, before any thread or child exists.

#include <optional>
#include <string>

#include <sys/resource.h>

namespace morvantel::platform::process {

// Ignores SIGPIPE for the whole process, so a write to a closed pipe or socket fails with EPIPE instead of
// killing the daemon. Children must reset it to the default before exec (an ignored signal stays ignored
// across exec). Idempotent.
void IgnoreSigpipe();

// Makes this process a child subreaper: a process its children started whose parent ends first becomes its
// child, not init's, so it can still be found and ended (with an OrphanReaper to reap it). Throws IoError
// when the kernel refuses.
void BecomeChildSubreaper();

// Makes every allocation of 1 MiB or more a mapping of its own that goes back to the system when freed. By
// default the C library raises that threshold after the first such block is freed, and later ones then
// come from the heap, which keeps the freed pages: a burst of large hub messages left tens of MiB resident
// for good. Never throws.
void ReturnLargeBlocksToTheSystem() noexcept;

// Raises the soft limit of open descriptors to the hard limit (or the kernel's ceiling, when lower), as
// long-running servers do: each agent takes a few, and the common soft limit of 1024 ran out near 320
// agents. The limit found is kept for the children (LimitForChildren): they get what the user set, and a
// program that still uses select() must never see a descriptor past FD_SETSIZE. Never throws; a refusal
// leaves the limit as it was.
void RaiseOpenFileLimit() noexcept;

// The descriptor limit every child starts with: the one this process was started with, when
// RaiseOpenFileLimit changed it; none otherwise (the children then inherit ours, which is the same).
std::optional<rlimit> LimitForChildren() noexcept;

// The program that starts a child under LimitForChildren before the child's own program runs
// (`morvantel-child-start`, beside this process's executable), looked up once. None when it is missing:
// children then get that limit right after their exec, and their program's first steps, children it starts
// at once among them, may run under ours. Never throws.
const std::optional<std::string>& ChildStartProgram() noexcept;

// Sets FD_CLOEXEC on `fd`. Throws IoError when the descriptor is not open.
void SetCloseOnExec(int fd);

// Sets FD_CLOEXEC on every open descriptor above 2 (walking /proc/self/fd), against descriptors a library
// opened without O_CLOEXEC. Returns how many descriptors it marked (already-marked ones included). Never
// throws.
int MarkAllDescriptorsCloseOnExec() noexcept;

}  // namespace morvantel::platform::process
