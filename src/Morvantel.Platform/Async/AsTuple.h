#pragma once
// The completion token for awaiting an Asio operation whose failure is an outcome, not an exception: the
// awaited result is a tuple of the error code and the operation's values.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvantel::platform {

inline constexpr auto AsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace morvantel::platform
