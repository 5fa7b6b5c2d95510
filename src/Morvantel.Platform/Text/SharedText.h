#pragma once
// A read-only text made of pieces, each kept alive by a shared owner: one large buffer (an evaluation's
// trace) goes into many texts at once, several times each, without being copied, and a text is written out
// piece by piece (a gather write) instead of being joined first.
//
// Built by one owner, then only read: reading a text and copying it (copies share the pieces) are safe from
// any thread once nobody appends to it any more.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvantel::platform::text {

class SharedText {
 public:
  SharedText() = default;
  // One piece of its own. Implicit: a plain text is the common case.
  SharedText(std::string text) { Append(std::move(text)); }
  SharedText(const char* text) : SharedText(std::string(text)) {}

  // A piece of its own; an empty one adds nothing.
  void Append(std::string text);
  // The whole of `shared`, not copied; an empty or absent one adds nothing.
  void Append(std::shared_ptr<const std::string> shared);

  std::size_t Size() const noexcept { return size_; }
  bool Empty() const noexcept { return size_ == 0; }
  // The pieces in order; each stays valid as long as this text (or a copy of it) lives.
  const std::vector<std::string_view>& Pieces() const noexcept { return pieces_; }
  // The pieces joined: a copy, for the rare reader that needs one text.
  std::string ToString() const;

 private:
  std::vector<std::shared_ptr<const std::string>> owners_;
  std::vector<std::string_view> pieces_;
  std::size_t size_ = 0;
};

}  // namespace morvantel::platform::text
