#include "Morvantel.Platform/Text/SharedText.h"

#include <utility>

namespace morvantel::platform::text {

void SharedText::Append(std::string text) {
  if (text.empty()) return;
  Append(std::make_shared<const std::string>(std::move(text)));
}

void SharedText::Append(std::shared_ptr<const std::string> shared) {
  if (!shared || shared->empty()) return;
  pieces_.emplace_back(*shared);
  size_ += shared->size();
  // The same owner twice in a row (a trace embedded twice) is kept once.
  if (owners_.empty() || owners_.back() != shared) owners_.push_back(std::move(shared));
}

std::string SharedText::ToString() const {
  std::string out;
  out.reserve(size_);
  for (const auto piece : pieces_) out.append(piece);
  return out;
}

}  // namespace morvantel::platform::text
