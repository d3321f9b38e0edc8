// Driving the network thread from a test: run it until something holds, or
// until a coroutine has finished, each within a limit, so that a test that
// waits for a real server never hangs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

namespace bwl::testing {

// Runs the network thread until `done` holds or `limit` passes.
inline bool RunUntil(boost::asio::io_context &io, const std::function<bool()> &done,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The coroutine's result, or nothing when it threw (then `error` holds what)
// or did not finish within `limit`.
template <typename T>
std::optional<T> Await(boost::asio::io_context &io, boost::asio::awaitable<T> work, std::exception_ptr *error = nullptr,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<T> result;
    bool finished = false;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
        finished = true;
        if (error)
            *error = e;
        if (!e)
            result = std::move(value);
    });
    RunUntil(io, [&] { return finished; }, limit);
    return result;
}

}  // namespace bwl::testing
