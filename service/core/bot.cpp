/*
 * Turns one message to the built-in account into its answer, from nothing but the text and the
 * time passed in. The message is trimmed and split into a lower-cased first word and the rest; the
 * word picks a command, and text that is no command gets a stock line picked by a hash. Nothing is
 * kept between calls, so the same text at the same moment gets the same answer.
 */
#include "core/bot.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <ctime>

namespace bwl {
namespace {

std::string Trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        b++;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        e--;
    return std::string(s.substr(b, e - b));
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The first word, lower-cased, and the rest of the text.
std::pair<std::string, std::string> Split(const std::string &text) {
    // Just a space or a tab ends the word: with a line break after "weather" the whole text is one
    // word and matches no command.
    std::size_t space = text.find_first_of(" \t");
    if (space == std::string::npos)
        return {Lower(text), ""};
    return {Lower(text.substr(0, space)), Trim(text.substr(space))};
}

// FNV-1a: the same city gets the same simulated weather within a day.
std::uint32_t Hash(std::string_view s, std::uint32_t seed) {
    // The seed goes into the starting value, so the same text hashes differently from one day to
    // the next.
    std::uint32_t h = 2166136261u ^ seed;
    for (char c : s) {
        h ^= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
        h *= 16777619u;
    }
    return h;
}

std::string Weather(const std::string &city, std::chrono::system_clock::time_point now) {
    if (city.empty())
        return "Which city? Try \"weather Lisbon\".";
    static const std::array<const char *, 6> skies = {"sunny", "partly cloudy", "overcast",
                                                      "light rain", "windy with showers", "clear and crisp"};
    // Whole days since the epoch, so a city's forecast changes at midnight UTC.
    auto day = std::chrono::duration_cast<std::chrono::hours>(now.time_since_epoch()).count() / 24;
    std::uint32_t h = Hash(city, static_cast<std::uint32_t>(day));
    // The high is 5 to 29 and the low 4 to 9 below it: h % 25 = 10 and (h >> 8) % 6 = 3 give 15
    // and 8.
    int high = static_cast<int>(h % 25) + 5;
    int low = high - 4 - static_cast<int>((h >> 8) % 6);
    std::string shown = city.substr(0, 40);
    return "Simulated forecast for " + shown + " (made up here, no weather service is asked): " +
           skies[(h >> 16) % skies.size()] + ", high " + std::to_string(high) + " C, low " +
           std::to_string(low) + " C.";
}

std::string Time(std::chrono::system_clock::time_point now) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%A, %d %B %Y, %H:%M UTC", &tm);
    return std::string("The service's time is ") + text + ".";
}

}  // namespace

std::string BotReply(std::string_view message, std::chrono::system_clock::time_point now) {
    std::string text = Trim(message);
    auto [word, rest] = Split(text);
    if (word == "help" || word == "?")
        return "I understand: \"weather CITY\" (a simulated forecast), \"time\" (the service's time) "
               "and \"help\". Anything else, and I'll just chat.";
    if (word == "weather")
        return Weather(rest, now);
    if (word == "time")
        return Time(now);
    if (word == "hi" || word == "hello" || word == "hey")
        return "Hello! I'm WittyCompass. Type \"help\" to see what I can do.";
    static const std::array<const char *, 4> replies = {
        "Interesting! Tell me more.",
        "I'm only a compass, but I'll point you the right way: try \"help\".",
        "Noted! Ask me about the weather somewhere, or the time.",
        "Good to hear from you. Type \"help\" if you'd like ideas.",
    };
    // The seed is fixed here, unlike the day in Weather: repeating a text repeats the reply.
    return replies[Hash(text, 7) % replies.size()];
}

}  // namespace bwl
