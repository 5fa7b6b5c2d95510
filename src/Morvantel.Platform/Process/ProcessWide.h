#pragma once
// Process-wide settings made once at start-up, before any thread or child exists.

namespace morvantel::platform::process {

// Ignores SIGPIPE for the whole process, so a write to a closed pipe or socket fails with EPIPE instead of
// killing the daemon. Children must reset it to the default before exec (an ignored signal stays ignored
// across exec). Idempotent.
void IgnoreSigpipe();

// Makes this process a child subreaper: a process its children started whose parent ends first becomes its
// child, not init's, so it can still be found and ended (with an OrphanReaper to reap it). Throws IoError
// when the kernel refuses.
void BecomeChildSubreaper();

// Sets FD_CLOEXEC on `fd`. Throws IoError when the descriptor is not open.
void SetCloseOnExec(int fd);

// Sets FD_CLOEXEC on every open descriptor above 2 (walking /proc/self/fd), against descriptors a library
// opened without O_CLOEXEC. Returns how many descriptors it marked (already-marked ones included). Never
// throws.
int MarkAllDescriptorsCloseOnExec() noexcept;

}  // namespace morvantel::platform::process
