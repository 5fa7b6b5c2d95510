#pragma once
// A whole response: status, header fields in the order received, and the body (in memory, or in the file the
// caller named for a download).

#include <cstdint>
#include <optional>
#include <string>

#include "Morvantel.Platform/Http/ContentDisposition.h"
#include "Morvantel.Platform/Http/HttpHeaders.h"

namespace morvantel::platform::http {

struct HttpResponse {
  int StatusCode = 0;
  HttpHeaders Headers;
  // The body, read in full. Empty when it went to a file.
  std::string Body;
  // Set by a download whose success response was written to the caller's file.
  bool BodyWrittenToFile = false;
  std::uint64_t FileLength = 0;

  bool IsSuccessStatusCode() const noexcept { return StatusCode >= 200 && StatusCode <= 299; }

  // The file name the server suggests in Content-Disposition (filename*, else filename), decoded. A name
  // only: it may hold "../" and must be reduced to its last component and checked before it names a file.
  std::optional<std::string> ContentDispositionFileName() const {
    auto header = Headers.Get("Content-Disposition");
    if (!header) return std::nullopt;
    return ContentDisposition::Parse(*header).PreferredFileName();
  }
};

}  // namespace morvantel::platform::http
