#pragma once
// A fresh folder under the system's temporary directory, removed with everything in it at the end.

#include <filesystem>
#include <map>
#include <string>

namespace morvantel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes `content` to `relative` (creating parent folders) and returns the full path.
  std::filesystem::path Write(const std::string& relative, const std::string& content) const;
  std::string Read(const std::string& relative) const;

 private:
  std::filesystem::path path_;
};

// Every entry at and below `path`: a link as "-> <target>", a file as its bytes, a folder as "(folder)";
// for telling that nothing there changed. Empty when nothing is there.
std::map<std::string, std::string> TreeSnapshot(const std::filesystem::path& path);

}  // namespace morvantel::testing
