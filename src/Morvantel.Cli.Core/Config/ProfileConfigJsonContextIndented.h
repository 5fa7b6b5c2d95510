#pragma once
// The JSON contracts that write the profiles file: the same types, names and member order as
// ProfileConfigJsonContext, written indented by two spaces, one member or element per line, "\n" between
// lines and no line break after the last one.

#include "Morvantel.Cli.Core/Config/ProfileConfigJsonContext.h"

namespace morvantel::core {

class ProfileConfigJsonContextIndented : public ProfileConfigJsonContext {
 public:
  // The shared instance, made on first use (thread-safe); its options never change afterwards.
  static const ProfileConfigJsonContextIndented& Default();

 private:
  ProfileConfigJsonContextIndented();
};

}  // namespace morvantel::core
