#pragma once
// Text of a file that another program of the tool may have written.

#include <string>
#include <string_view>

namespace morvantel::core {

// The file's bytes as UTF-8 text: UTF-8 unless a byte-order mark names UTF-16 or UTF-32 (either byte order);
// the mark itself is dropped. Ill-formed sequences become U+FFFD, so the text is always valid UTF-8.
std::string DecodeFileText(std::string_view bytes);

}  // namespace morvantel::core
