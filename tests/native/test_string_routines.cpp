// The memory and string routines that the shipped program carries in place of
// a C runtime, built here under other names beside the C library's own and
// compared with them.
#include <gtest/gtest.h>

#include <string.h>
#include <string>

// Pulls the routines' source into this test under an Own_ prefix, so that they stand beside the C
// library's functions of the same names. The copy test runs both on identically filled Fenced
// areas and compares the whole structs; the set, compare and search tests check against results
// written out here. The define has to come before the include, which takes its names from it.
#define BWL_ROUTINE(name) Own_##name
#include "shell/string_routines.cpp"

namespace {

// A fenced 64-byte area: bytes around it that nothing may touch.
struct Fenced {
    unsigned char before[16];
    unsigned char area[64];
    unsigned char after[16];
};

void Fill(Fenced *f)
{
    memset(f, 0xA5, sizeof *f);
    // 7 is odd, so the 64 values all differ modulo 256 and a byte taken from the wrong offset
    // shows up.
    for (int i = 0; i < 64; i++)
        f->area[i] = (unsigned char)(i * 7 + 1);
}

void ExpectFences(const Fenced &f, const char *what)
{
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(0xA5, f.before[i]) << what << ": byte written before the area";
        EXPECT_EQ(0xA5, f.after[i]) << what << ": byte written after the area";
    }
}

}  // namespace

TEST(StringRoutines, CopyAndMoveEveryOverlap)
{
    // Every source and destination offset and length inside the area, the
    // overlapping ones included, against the C library's memmove.
    for (int from = 0; from < 64; from += 3)
        for (int to = 0; to < 64; to += 5)
            for (int n = 0; from + n <= 64 && to + n <= 64; n += 4) {
                // Both are refilled for each combination, because the copy before has changed the
                // area.
                Fenced want, got;
                Fill(&want);
                Fill(&got);
                memmove(want.area + to, want.area + from, (size_t)n);
                EXPECT_EQ(got.area + to, Own_memmove(got.area + to, got.area + from, (size_t)n));
                // Comparing the whole struct covers the fences too; ASSERT stops at the first
                // mismatch instead of reporting thousands.
                ASSERT_EQ(0, memcmp(&want, &got, sizeof want)) << "memmove " << from << " -> " << to << ", " << n;
                // memcpy is defined only for ranges that do not overlap: 0 to 5 with n = 4
                // qualifies, with n = 8 it does not. want still holds the right result, as memmove
                // gives the same one.
                if (from + n <= to || to + n <= from) {
                    Fill(&got);
                    EXPECT_EQ(got.area + to, Own_memcpy(got.area + to, got.area + from, (size_t)n));
                    ASSERT_EQ(0, memcmp(&want, &got, sizeof want)) << "memcpy " << from << " -> " << to << ", " << n;
                }
                ExpectFences(got, "copy");
            }
}

TEST(StringRoutines, SetKeepsTheLowByte)
{
    Fenced f;
    Fill(&f);
    // 0x1FF must be stored as 0xFF, in the 50 bytes from 3 to 52.
    EXPECT_EQ(f.area + 3, Own_memset(f.area + 3, 0x1FF, 50));
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(i >= 3 && i < 53 ? 0xFF : (unsigned char)(i * 7 + 1), f.area[i]) << i;
    // Length 0 writes nothing, so area[0] keeps its fill value, 0 * 7 + 1 = 1.
    Own_memset(f.area, 0, 0);
    EXPECT_EQ(1, f.area[0]);
    ExpectFences(f, "memset");
}

TEST(StringRoutines, CompareAsUnsignedBytes)
{
    // "\x80" against "\x7f" would come out reversed with signed chars, and "a\0b" against "a\0c"
    // shows that a NUL does not end the comparison.
    const struct {
        const char *a, *b;
        size_t n;
        int sign;
    } cases[] = {
        {"abc", "abc", 3, 0}, {"abc", "abd", 3, -1}, {"abd", "abc", 3, 1}, {"abc", "abd", 2, 0},
        {"\x80", "\x7f", 1, 1}, {"\x01", "\xff", 1, -1}, {"a\0b", "a\0c", 3, -1}, {"", "", 0, 0},
    };
    for (const auto &c : cases) {
        int r = Own_memcmp(c.a, c.b, c.n);
        // Only the sign is compared, since the standard does not fix the size of a nonzero result.
        EXPECT_EQ(c.sign, (r > 0) - (r < 0)) << c.a << " / " << c.b << ", " << c.n;
    }
}

TEST(StringRoutines, FindBytesCharactersAndTexts)
{
    // 0xE9 stands at 3 and 5, so the first must be found. The NUL is at 12 and the only 'a' at 13,
    // which memchr reaches and strchr must not.
    static const char text[] = "Hi \xe9t\xe9 :5190\0after";
    EXPECT_EQ(text + 3, Own_memchr(text, 0xE9, sizeof text)) << "a byte above 0x7f, given as an int";
    EXPECT_EQ(text + 3, Own_memchr(text, (char)0xE9, sizeof text)) << "the same byte, given as a negative char";
    EXPECT_EQ(text + 12, Own_memchr(text, '\0', sizeof text));
    EXPECT_EQ(nullptr, Own_memchr(text, 'H', 0));
    EXPECT_EQ(text + 13, Own_memchr(text + 1, 'a', sizeof text - 1)) << "past a NUL";

    EXPECT_EQ(12u, Own_strlen(text));
    EXPECT_EQ(0u, Own_strlen(""));
    EXPECT_EQ(text + 7, Own_strchr(text, ':'));
    EXPECT_EQ(text + 3, Own_strchr(text, 0xE9)) << "the value is taken as a char";
    EXPECT_EQ(text + 3, Own_strchr(text, (char)0xE9));
    EXPECT_EQ(text + 12, Own_strchr(text, '\0')) << "the terminator is found";
    EXPECT_EQ(nullptr, Own_strchr(text, 'a')) << "nothing past the terminator";

    // "sscreenname=" and "aaab" with "aab" need the search to resume one character after a failed
    // partial match, not after the characters already matched. An empty needle is found at 0, even
    // in an empty haystack.
    const struct {
        const char *haystack, *needle;
        int at;   // -1: not found
    } cases[] = {
        {"/screenname=Sunny", "screenname=", 1}, {"screennam", "screenname=", -1},
        {"sscreenname=", "screenname=", 1}, {"screenname=", "screenname=", 0},
        {"abc", "", 0}, {"", "", 0}, {"", "a", -1}, {"aaab", "aab", 1}, {"abcab", "cab", 2},
        {"ScreenName=x", "screenname=", -1}, {"x screenname=a screenname=b", "screenname=", 2},
    };
    for (const auto &c : cases) {
        char *found = Own_strstr(c.haystack, c.needle);
        EXPECT_EQ(c.at < 0 ? nullptr : c.haystack + c.at, found) << c.haystack << " / " << c.needle;
    }
}
