// The hash slot of keys and channels: CRC16 and the hash-tag rule, against
// values a Redis Cluster node gives for CLUSTER KEYSLOT (test_redis_cluster
// asks live nodes for more).
#include <gtest/gtest.h>

#include <string>

#include "cluster/key_slot.h"

namespace bwl {
namespace {

TEST(KeySlot, Crc16IsTheXmodemVariant) {
    EXPECT_EQ(Crc16(""), 0x0000);
    EXPECT_EQ(Crc16("123456789"), 0x31C3) << "the variant's check value";
    EXPECT_EQ(Crc16("A"), 0x58E5);
    EXPECT_EQ(Crc16(std::string("\0\xff", 2)), 0x1EF0);
}

TEST(KeySlot, SlotsAsAClusterNodeGivesThem) {
    struct Case {
        const char *key;
        std::uint16_t slot;
        const char *tag;
    } cases[] = {
        {"foo", 12182, "foo"},
        {"bar", 5061, "bar"},
        {"hello", 866, "hello"},
        {"123456789", 12739, "123456789"},
        {"", 0, ""},
        {"{user1000}.following", 3443, "user1000"},
        {"{user1000}.followers", 3443, "user1000"},
        {"{}foo", 9500, "{}foo"},                // an empty tag: the whole key
        {"foo{}{bar}", 8363, "foo{}{bar}"},      // only the first '{' counts
        {"foo{{bar}}zap", 4015, "{bar"},         // from the first '{' to the first '}'
        {"{bar", 4015, "{bar"},                  // unclosed: the whole key
        {"foo{bar}{zap}", 5061, "bar"},
        {"a{b}c", 3300, "b"},
        {"{", 4092, "{"},
        {"}", 12090, "}"},
        {"x{}", 2608, "x{}"},
        {"bwl:all", 1959, "bwl:all"},
        {"bwl:to:node-a", 4143, "bwl:to:node-a"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(KeySlot(c.key), c.slot) << c.key;
        EXPECT_EQ(HashTag(c.key), c.tag) << c.key;
    }
}

}  // namespace
}  // namespace bwl
