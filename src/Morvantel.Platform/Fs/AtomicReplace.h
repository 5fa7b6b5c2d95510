#pragma once
// Replaces a file's whole content so that readers see the old file or the new one, never a mix or a part.
//
// The content goes to a new temporary file beside the target, ".replace.<16 random hex digits>.tmp", created
// with O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC (so it never follows or reuses an existing entry), written in
// full, given its mode, fsynced, then renamed over the target; the folder is fsynced afterwards
// (best-effort). The temporary name has a fixed length whatever the target's, so every target name that
// fits the file system can be replaced. On any failure the temporary file is removed and IoError is thrown,
// naming the path and the system's error text (never the content). Concurrent replacements of one file
// (threads or processes) each use their own temporary file: the result is one of the contents, whole.
//
// A target that is a symbolic link to an existing file is followed: the file it points to is replaced, so a
// user's linked dotfile stays linked. The folder must exist.

#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/types.h>

namespace morvantel::platform::fs {

struct ReplaceOptions {
  // When set, the file gets exactly this mode whether or not it existed (token files: 0600).
  std::optional<mode_t> Mode = std::nullopt;
  // The mode of a file that did not exist yet, when `Mode` is not set. An existing file keeps its mode.
  mode_t NewFileMode = 0644;
};

void AtomicReplace(const std::filesystem::path& target, std::string_view content,
                   const ReplaceOptions& options = {});

}  // namespace morvantel::platform::fs
