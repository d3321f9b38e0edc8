// Password hashes and random bytes.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/passwords.h"

namespace bwl {
namespace {

TEST(PasswordHash, IsArgon2idAndVerifiesOnlyItsPassword) {
    const std::string password = "lantern58";
    const std::string hash = HashPassword(password);
    EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
    EXPECT_EQ(hash.find(password), std::string::npos);
    EXPECT_TRUE(VerifyPassword(hash, password));

    const std::string wrong[] = {
        "",          "lantern5",  "lantern59", "Lantern58", "lantern58 ", " lantern58", "lantern58lantern58",
        std::string("lantern58\0", 10),
    };
    for (const std::string &attempt : wrong)
        EXPECT_FALSE(VerifyPassword(hash, attempt)) << '"' << attempt << '"';
}

TEST(PasswordHash, SaltedSoTheSamePasswordHashesDifferently) {
    const std::string a = HashPassword("same"), b = HashPassword("same");
    EXPECT_NE(a, b);
    EXPECT_TRUE(VerifyPassword(a, "same"));
    EXPECT_TRUE(VerifyPassword(b, "same"));
}

TEST(PasswordHash, EveryByteOfTheLongestPasswordCounts) {
    std::string longest(60, 'q');
    longest[59] = 'z';
    const std::string hash = HashPassword(longest);
    EXPECT_TRUE(VerifyPassword(hash, longest));
    std::string last_changed = longest;
    last_changed[59] = 'y';
    EXPECT_FALSE(VerifyPassword(hash, last_changed));
    EXPECT_FALSE(VerifyPassword(hash, longest.substr(0, 59)));
    // Bytes beyond a NUL are part of the password too.
    const std::string with_nul("ab\0cd", 5);
    const std::string nul_hash = HashPassword(with_nul);
    EXPECT_TRUE(VerifyPassword(nul_hash, with_nul));
    EXPECT_FALSE(VerifyPassword(nul_hash, "ab"));
}

TEST(PasswordHash, MalformedHashesNeverMatch) {
    const std::string good = HashPassword("secret");
    std::string altered = good;
    altered[altered.size() - 3] = altered[altered.size() - 3] == 'A' ? 'B' : 'A';
    const std::string malformed[] = {
        "",
        "secret",
        "$argon2id$",
        good.substr(0, good.size() / 2),
        altered,
        good + std::string(200, 'x'),         // longer than any hash libsodium writes
        "$argon2i$v=19$m=4096,t=3,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo",
    };
    for (const std::string &hash : malformed) {
        EXPECT_FALSE(VerifyPassword(hash, "secret")) << hash;
        EXPECT_FALSE(VerifyPassword(hash, "")) << hash;
    }
}

TEST(PasswordHash, UnusableHashIsAWellFormedHashThatNothingMatches) {
    const std::string hash = UnusableHash();
    EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
    EXPECT_EQ(UnusableHash(), hash);
    for (const std::string attempt : {"", "x", "password", "lantern58", "0000000000000000000000000000000000000000000000000000000000000000"})
        EXPECT_FALSE(VerifyPassword(hash, attempt)) << attempt;
}

TEST(RandomBytes, LengthsAndNoRepeats) {
    EXPECT_EQ(RandomBytes(0).size(), 0u);
    EXPECT_EQ(RandomBytes(32).size(), 32u);
    std::set<std::string> seen;
    for (int i = 0; i < 100; i++)
        seen.insert(RandomBytes(16));
    EXPECT_EQ(seen.size(), 100u);

    const std::string hex = RandomHex(20);
    ASSERT_EQ(hex.size(), 40u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    EXPECT_NE(RandomHex(20), hex);
}

}  // namespace
}  // namespace bwl
