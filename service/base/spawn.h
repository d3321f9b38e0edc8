// Starting a coroutine on the network thread so that nothing it throws is
// lost: whatever escapes is written to the log with what the coroutine was
// doing. The service never spawns with a bare `detached`.
#pragma once

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log_text.h"

namespace bwl {



inline auto LogEscaped(Logger log, std::string what) {
    return [log = std::move(log), what = std::move(what)](std::exception_ptr e) {
        if (!e)
            return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception &x) {
            log(what + " failed: " + LogText(x.what()));
        } catch (...) {
            log(what + " failed with an unknown exception");
        }
    };
}

// `where` is an io_context or an executor.
template <typename Where, typename Awaitable>
void Spawn(Where &&where, Awaitable &&work, Logger log, std::string what) {
    boost::asio::co_spawn(std::forward<Where>(where), std::forward<Awaitable>(work),
                          LogEscaped(std::move(log), std::move(what)));
}

}  // namespace bwl
