// The compiled parts of Asio, Asio's SSL and Beast, built once for the whole program instead of inline in
// every file that includes them (their separate-compilation mode, switched on for every user of this
// library).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
