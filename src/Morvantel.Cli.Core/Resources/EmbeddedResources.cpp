/*
 * Resolves a file name to its compiled-in text by a linear scan of the generated table, comparing
 * full prefixed names exactly.
 */
#include "Morvantel.Cli.Core/Resources/EmbeddedResources.h"

#include <fmt/format.h>

namespace morvantel::core {

std::string EmbeddedResources::Load(std::string_view fileName) {
  const std::string fullName = fmt::format("{}{}", NamePrefix, fileName);
  // The scan ends at the null-named entry, and a name with no match reaches the throw.
  for (const detail::EmbeddedResourceBytes* entry = detail::kEmbeddedResourceTable;
       entry->FullName != nullptr; ++entry) {
    if (fullName != entry->FullName) continue;
    std::string_view text(reinterpret_cast<const char*>(entry->Data), entry->Size);
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return std::string(text);
  }
  throw InvalidOperationError(fmt::format("Embedded resource '{}' not found", fullName));
}

}  // namespace morvantel::core
