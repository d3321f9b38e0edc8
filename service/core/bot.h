// WittyCompass, the built-in account that is always online: what it answers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace bwl {

// The answer to one message. "weather CITY" gets a forecast that says it is
// simulated (nothing is looked up), "help" what it understands, "time" the
// service's time; anything else a friendly reply.
std::string BotReply(std::string_view message, std::chrono::system_clock::time_point now);

}  // namespace bwl
