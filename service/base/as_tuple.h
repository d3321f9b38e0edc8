// The completion token of every awaited operation that reports its failure
// instead of throwing it: `co_await op(..., kAsTuple)` yields a tuple whose
// first element is the error code. Expected failures (a peer gone, a timer
// cancelled, a listener closed) are the common case on a network thread, and
// an exception for each would cost more than the operation.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bwl {

inline constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace bwl
