// The messages nodes publish to each other: what goes in comes out, and a
// message cut short or bent anywhere is refused whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/cluster_events.h"
#include "test_support.h"

namespace bwl {
namespace {

using Kind = ClusterEvent::Kind;
using testing::Bytes;

std::vector<ClusterEvent> Samples() {
    std::string binary("a\0b\xff\x01", 5);
    return {
        {Kind::arrive, 0, "node1", "Alice Cooper", "", ""},
        {Kind::depart, 0, "node-2.east", "Bob", "", ""},
        {Kind::hello, 0, "n", "", "", ""},
        {Kind::bye, 0, "n", "", "", ""},
        {Kind::im, 0xfedcba9876543210ull, "node1", "Alice Cooper", "bobtwo", "<b>hi</b> " + binary},
        {Kind::ack, 0, "node3", "", "", std::string(16, '\x07')},
        {Kind::nack, 7, "node3", "", "", ""},
        {Kind::kick, 42, "node1", "carol", "", ""},
        {Kind::gone, 42, "node2", "", "", ""},
        {Kind::end, 0, "", "Dana", "", ""},
        {Kind::mail, 0, "node1", "dana", "", ""},
        {Kind::im, 1, "node1", "Alice", "bob", std::string(8000, 'x')},
    };
}

TEST(ClusterEvents, WhatIsAppendedDecodesTheSame) {
    std::string message;
    for (const ClusterEvent &e : Samples())
        AppendEvent(message, e);
    auto decoded = DecodeEvents(Bytes(message), message.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, Samples());
    auto none = DecodeEvents(Bytes(""), 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(ClusterEvents, AMessageCutShortAnywhereIsRefusedWhole) {
    std::string message;
    for (const ClusterEvent &e : Samples())
        if (e.c.size() < 100)
            AppendEvent(message, e);
    std::size_t whole_events = 0;
    for (std::size_t n = 0; n < message.size(); n++) {
        auto decoded = DecodeEvents(Bytes(message), n);
        // Only where one event ends and the next begins is a shorter message
        // still a message.
        if (decoded)
            whole_events++;
    }
    EXPECT_EQ(whole_events, 11u);  // the empty message and each boundary before the last event
}

TEST(ClusterEvents, UnknownKindsAndImpossibleLengthsAreRefused) {
    std::string good;
    AppendEvent(good, ClusterEvent{Kind::arrive, 0, "n", "Alice", "", ""});
    struct Case {
        const char *what;
        std::string bytes;
    };
    std::string zero_kind = good, late_kind = good, huge = good;
    zero_kind[0] = 0;
    late_kind[0] = static_cast<char>(static_cast<int>(Kind::mail) + 1);
    huge[9] = '\x7f';  // the first string's length, far past the message
    for (const Case &c : {Case{"kind 0", zero_kind}, Case{"kind after the last", late_kind},
                          Case{"a length past the end", huge}, Case{"trailing byte", good + "x"}})
        EXPECT_FALSE(DecodeEvents(Bytes(c.bytes), c.bytes.size())) << c.what;
}

}  // namespace
}  // namespace bwl
