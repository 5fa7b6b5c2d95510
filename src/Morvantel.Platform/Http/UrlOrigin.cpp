#include "Morvantel.Platform/Http/UrlOrigin.h"

#include "Morvantel.Platform/Http/HttpUrl.h"

namespace morvantel::platform::http {

std::optional<UrlOrigin> UrlOrigin::Of(std::string_view url) {
  if (auto parsed = HttpUrl::Parse(url)) return parsed->Origin();
  return std::nullopt;
}

std::string UrlOrigin::ToString() const {
  return Scheme + "://" + Host + ":" + std::to_string(Port);
}

}  // namespace morvantel::platform::http
