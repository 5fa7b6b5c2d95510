#pragma once
// The text files compiled into the program (the files of this folder, bytes exactly as stored, CR LF line
// ends included), looked up by file name. The build fails to include none of them: the table is generated
// from every ".txt" file here.

#include <cstddef>
#include <string>
#include <string_view>

#include "Morvantel.Cli.Core/InvalidOperationError.h"

namespace morvantel::core {

class EmbeddedResources {
 public:
  EmbeddedResources() = delete;

  // The prefix of every resource's full name.
  static constexpr std::string_view NamePrefix = "Morvantel.Cli.Core.Resources.";

  // The whole text of the resource "Morvantel.Cli.Core.Resources.<fileName>" (the name is case-sensitive),
  // without a leading UTF-8 byte-order mark. Throws InvalidOperationError "Embedded resource '<full name>'
  // not found". Thread-safe.
  static std::string Load(std::string_view fileName);
};

namespace detail {

// One entry of the generated table, which ends with an entry whose name is null.
struct EmbeddedResourceBytes {
  const char* FullName;
  const unsigned char* Data;
  std::size_t Size;
};

extern const EmbeddedResourceBytes kEmbeddedResourceTable[];

}  // namespace detail
}  // namespace morvantel::core
