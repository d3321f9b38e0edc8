// Work that is too slow for the network thread (password hashing), done on
// the worker pool.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace bwl {

// Runs `work` on the pool and resumes the caller on its own executor with the
// result. Each call is one job in the pool's queue and its answer goes straight
// back, so a caller waits for the jobs ahead of it, never for those behind it.
template <typename Work>
auto OnWorkers(boost::asio::thread_pool &pool, Work work) {
    using Result = std::invoke_result_t<Work &>;
    // Not a coroutine itself: the job and its answer travel as plain handlers.
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Result)>(
        [&pool](auto handler, Work job) {
            auto home = boost::asio::get_associated_executor(handler);
            boost::asio::post(pool, [handler = std::move(handler), job = std::move(job), home]() mutable {
                Result result = job();
                boost::asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
        },
        boost::asio::use_awaitable, std::move(work));
}

}  // namespace bwl
