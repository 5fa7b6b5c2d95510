#pragma once
// An operation that cannot go on in the current state; the message is meant for the user.

#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::core {

class InvalidOperationError : public platform::MorvantelError {
 public:
  using MorvantelError::MorvantelError;
};

}  // namespace morvantel::core
