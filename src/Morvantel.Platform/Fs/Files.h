#pragma once
// Whole-file reads and in-place writes. Text files are UTF-8 without a byte-order mark: the writers never add
// one; the text readers drop one that another program wrote. Every descriptor is opened O_CLOEXEC. Failures
// throw IoError naming the path and the system's error text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace morvantel::platform::fs {

// The file's bytes.
std::string ReadFile(const std::filesystem::path& path);
// The file's bytes, or nothing when the file (or a folder on its path) does not exist; other failures throw.
std::optional<std::string> TryReadFile(const std::filesystem::path& path);

// As TryReadFile, for a file that must be a regular file: it is opened without following a link at the last
// step and without waiting (a FIFO would block the open until a writer comes), and anything but a regular
// file there (a FIFO, a device, a socket, a folder, a link) throws IoError.
std::optional<std::string> TryReadRegularFile(const std::filesystem::path& path);

// As ReadFile / TryReadFile, with a leading UTF-8 byte-order mark removed. The text is not validated.
std::string ReadTextFile(const std::filesystem::path& path);
std::optional<std::string> TryReadTextFile(const std::filesystem::path& path);

// Writes `content` in place (created with `mode` when missing, truncated otherwise; the mode of an existing
// file is left alone). Not atomic: for files other programs read, use AtomicReplace.
void WriteFile(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);

// Makes the renames and removals in `folder` durable. Best-effort: some file systems refuse it.
void SyncFolder(const std::filesystem::path& folder) noexcept;

// `text` without a leading UTF-8 byte-order mark (EF BB BF).
std::string_view StripUtf8Bom(std::string_view text) noexcept;

}  // namespace morvantel::platform::fs
