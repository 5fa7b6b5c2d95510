#include "Morvantel.Cli.Daemon/Services/LogSafeText.h"

namespace morvantel::daemon {

std::string LogSafeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace morvantel::daemon
