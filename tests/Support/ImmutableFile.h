#pragma once
// Makes a file undeletable (even for root) for the fixture's life, where the file system allows it
// (`chattr +i`); a test that needs it skips when it could not be applied.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

namespace morvantel::testing {

class ImmutableFile {
 public:
  explicit ImmutableFile(std::filesystem::path path) : path_(std::move(path)) { applied_ = Chattr("+i"); }
  ~ImmutableFile() {
    if (applied_) Chattr("-i");
  }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;

  bool Applied() const { return applied_; }

 private:
  bool Chattr(const char* flag) const {
    return std::system(
               ("chattr " + std::string(flag) + " '" + path_.string() + "' >/dev/null 2>&1").c_str()) == 0;
  }

  std::filesystem::path path_;
  bool applied_ = false;
};

}  // namespace morvantel::testing
