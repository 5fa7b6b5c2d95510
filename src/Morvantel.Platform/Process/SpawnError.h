#pragma once
// The error of a child process that could not be started.

#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::platform::process {

// The message names the failing call or the bad input and the system's error number, and is fit to report
// as the reason a start failed.
class SpawnError : public MorvantelError {
 public:
  using MorvantelError::MorvantelError;
};

}  // namespace morvantel::platform::process
