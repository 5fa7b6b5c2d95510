#pragma once
// The one small hierarchy of errors that components throw. At the boundary to the hub they become
// result records or log lines.

#include <stdexcept>
#include <string>

namespace morvantel::platform {

class MorvantelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure that the server reported in answer to an invocation; the message is the server's text.
class HubError : public MorvantelError {
 public:
  using MorvantelError::MorvantelError;
};

// An invocation or send was attempted while the hub connection was not established.
class NotConnectedError : public MorvantelError {
 public:
  using MorvantelError::MorvantelError;
};

// The hub connection ended while a call was waiting for it.
class ConnectionClosedError : public MorvantelError {
 public:
  using MorvantelError::MorvantelError;
};

class OperationCanceledError : public MorvantelError {
 public:
  OperationCanceledError() : MorvantelError("The operation was canceled.") {}
  using MorvantelError::MorvantelError;
};

class TimeoutError : public MorvantelError {
 public:
  using MorvantelError::MorvantelError;
};

class JsonError : public MorvantelError {
 public:
  using MorvantelError::MorvantelError;
};

class HttpRequestError : public MorvantelError {
 public:
  using MorvantelError::MorvantelError;
};

// A file-system or other operating-system call failed; the message names the operation, not secrets.
class IoError : public MorvantelError {
 public:
  using MorvantelError::MorvantelError;
};

}  // namespace morvantel::platform
