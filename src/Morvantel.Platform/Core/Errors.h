#pragma once
// The one small hierarchy of errors that components throw. At the boundary to the hub they become
// result records or log lines.

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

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

// A caller passed an argument that the operation refuses; `ParamName` names the parameter.
class ArgumentError : public MorvantelError {
 public:
  ArgumentError(const std::string& message, std::string paramName)
      : MorvantelError(message), paramName_(std::move(paramName)) {}
  const std::string& ParamName() const noexcept { return paramName_; }

 private:
  std::string paramName_;
};

// The text of a caught error (its what()), or `fallback` when it is not a std::exception.
inline std::string ErrorMessage(const std::exception_ptr& error,
                                std::string fallback = "An unknown error occurred.") {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return fallback;
}

inline bool IsOperationCanceled(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const OperationCanceledError&) {
    return true;
  } catch (...) {
  }
  return false;
}

}  // namespace morvantel::platform
