/*
 * Creates a uniquely named folder under the system temporary directory, writes and reads whole
 * files relative to it, and removes it recursively on destruction. TreeSnapshot maps every entry
 * under a path to its content, so two snapshots taken before and after can be compared for
 * equality.
 */
#include "Support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace morvantel::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "morvantel-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so `pattern` then holds the created name. A
  // failure throws from the constructor, so no destructor runs and there is nothing to remove.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Every filesystem call below takes this error_code, so the destructor never throws and its
  // errors are dropped.
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them writable so the removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Links are skipped so that permissions, which follow links, never change a target that may
    // lie outside the folder.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::Write(const std::string& relative, const std::string& content) const {
  const auto full = path_ / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + full.string());
  return full;
}

std::string TempDir::Read(const std::string& relative) const {
  std::ifstream in(path_ / relative, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + (path_ / relative).string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, std::string> TreeSnapshot(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  const auto add = [&](const fs::path& at) {
    const auto status = fs::symlink_status(at);
    // Anything that is neither a link nor a regular file is recorded as "(folder)", and that
    // includes sockets and fifos.
    std::string what = "(folder)";
    if (fs::is_symlink(status)) {
      what = "-> " + fs::read_symlink(at).string();
    } else if (fs::is_regular_file(status)) {
      std::ifstream in(at, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      what = bytes.str();
    }
    entries[at.string()] = what;
  };
  // symlink_status is used so that a dangling link at `path` still counts as present and is
  // recorded.
  if (!fs::exists(fs::symlink_status(path))) return entries;
  add(path);
  if (fs::is_directory(fs::symlink_status(path)))
    for (const auto& entry : fs::recursive_directory_iterator(path)) add(entry.path());
  return entries;
}

}  // namespace morvantel::testing
