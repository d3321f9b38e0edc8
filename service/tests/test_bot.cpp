// WittyCompass's answers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/bot.h"
#include "wire/oscar_frames.h"

namespace bwl {
namespace {

using namespace std::chrono;

// Tuesday, 5 March 2024, 14:07:30 UTC.
const system_clock::time_point kNow = sys_days{2024y / March / 5} + 14h + 7min + 30s;

// One row of the table. `what` appears in failure output alone; every string in `contains` must
// occur in the reply and none in `lacks`. The search is case-sensitive, so rows use "imulated" to
// match the word with or without its capital.
struct BotCase {
    const char *what;
    std::string message;
    std::vector<std::string> contains;
    std::vector<std::string> lacks;
};

class BotAnswers : public ::testing::TestWithParam<BotCase> {};

// The clock is always kNow, so the time rows can expect exact text. A row with both lists empty
// still requires some answer.
TEST_P(BotAnswers, ByTheFirstWord) {
    const std::string reply = BotReply(GetParam().message, kNow);
    EXPECT_FALSE(reply.empty());
    for (const std::string &part : GetParam().contains)
        EXPECT_NE(reply.find(part), std::string::npos) << GetParam().what << ": \"" << part << "\" in \"" << reply << '"';
    for (const std::string &part : GetParam().lacks)
        EXPECT_EQ(reply.find(part), std::string::npos) << GetParam().what << ": \"" << part << "\" in \"" << reply << '"';
}

const std::vector<std::string> kHelp = {"help", "weather", "time"};

// The "bytes" row passes its length, since the string would otherwise end before the NUL and hold
// one byte. The long city has 100 letters: 40 in a row must come back, 41 must not. Tests are
// named by index because `what` contains spaces, which a test name may not.
INSTANTIATE_TEST_SUITE_P(
    Bot, BotAnswers,
    ::testing::Values(
        BotCase{"help", "help", kHelp, {"Simulated"}},
        BotCase{"help in capitals, padded", "  HELP  ", kHelp, {"Simulated"}},
        BotCase{"help with more words", "help me please", kHelp, {}},
        BotCase{"question mark", "?", kHelp, {}},
        BotCase{"weather", "weather Lisbon", {"Lisbon", "imulated", " C"}, {}},
        BotCase{"weather, two-word city", "Weather   New York ", {"for New York (", "imulated"}, {}},
        BotCase{"weather after a tab", "weather\tOslo", {"Oslo", "imulated"}, {}},
        BotCase{"weather without a city", "weather", {"Which city"}, {"imulated"}},
        BotCase{"weather, spaces only", "weather    ", {"Which city"}, {}},
        BotCase{"long city shown cut", "weather " + std::string(100, 'c'), {std::string(40, 'c'), "imulated"},
                {std::string(41, 'c')}},
        BotCase{"time", "time", {"Tuesday, 05 March 2024, 14:07 UTC"}, {}},
        BotCase{"time in capitals", "TIME please", {"14:07 UTC"}, {}},
        BotCase{"greeting", "hello", {"WittyCompass", "help"}, {}},
        BotCase{"anything else", "what a lovely day", {}, {"imulated", "UTC", "Which city"}},
        BotCase{"weather inside a sentence is chat", "the weather is nice", {}, {"imulated"}},
        BotCase{"timetable is not time", "timetable", {}, {"UTC"}},
        BotCase{"empty", "", {}, {"imulated"}},
        BotCase{"bytes", std::string("\xff\x00\x01", 3), {}, {}}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(Bot, OneCityHasOneForecastADay) {
    auto forecast = [](const std::string &message, system_clock::time_point when) {
        std::string reply = BotReply(message, when);
        // Without this cut, replies for two cities would differ by the name alone and the check
        // below would prove nothing. A reply without a colon makes substr throw, which fails the
        // test.
        return reply.substr(reply.find(':'));  // what follows the city's name
    };
    // 14:07 plus five hours is 19:07 on the same UTC day.
    EXPECT_EQ(forecast("weather Lisbon", kNow), forecast("weather Lisbon", kNow + 5h));
    EXPECT_EQ(forecast("weather Lisbon", kNow), forecast("WEATHER lisbon", kNow));
    // Other cities and other days differ somewhere among a handful.
    bool city_differs = false, day_differs = false;
    // Two cities may share a forecast by chance, so one difference among the five is enough.
    for (const char *city : {"Oslo", "Lima", "Cairo", "Perth", "Quito"})
        city_differs |= forecast(std::string("weather ") + city, kNow) != forecast("weather Lisbon", kNow);
    for (int day = 1; day < 6; day++)
        day_differs |= forecast("weather Lisbon", kNow + days(day)) != forecast("weather Lisbon", kNow);
    EXPECT_TRUE(city_differs);
    EXPECT_TRUE(day_differs);
}

TEST(Bot, EveryAnswerFitsAMessage) {
    // The three inputs are one huge word, a huge city name and the help text. IncomingIm gives an
    // empty result for a text too large to send.
    for (const std::string &message : {std::string(8000, 'w'), "weather " + std::string(8000, 'x'), std::string("help")})
        EXPECT_TRUE(oscar::IncomingIm("WittyCompass", BotReply(message, kNow)));
}

}  // namespace
}  // namespace bwl
