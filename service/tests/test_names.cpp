// Screen names: which are accepted, and the form in which they compare.
#include <gtest/gtest.h>

#include <string>

#include "base/names.h"

namespace bwl {
namespace {

// Tables of names drive the parameterized tests: one suite puts each name through
// IsValidScreenName, the other through NormalName, and plain tests cover comparison and password
// length. Validity and normal form are separate steps: NormalName also takes names the first check
// refuses, such as an empty one.
struct NameCase {
    std::string name;
    bool valid;
};

class ScreenNameValidity : public ::testing::TestWithParam<NameCase> {};

// The quotes in the failure message make leading and trailing spaces visible.
TEST_P(ScreenNameValidity, AcceptsOnlyWellFormedNames) {
    EXPECT_EQ(IsValidScreenName(GetParam().name), GetParam().valid) << '"' << GetParam().name << '"';
}

// The limits are 3 and 16 characters: "Sunny Harbor Hat" is 5+1+6+1+3 = 16 and passes, one more
// letter fails. The characters @, [, ` and { sit directly beside the ASCII letter ranges, so they
// catch a range check that is off by one. The NUL case passes its length of 4; without it the
// string would end at "ab" and be refused for being too short.
INSTANTIATE_TEST_SUITE_P(
    Names, ScreenNameValidity,
    ::testing::Values(
        // lengths: spaces count
        NameCase{"", false}, NameCase{"a", false}, NameCase{"ab", false}, NameCase{"abc", true},
        NameCase{"abcdefghijklmnop", true}, NameCase{"abcdefghijklmnopq", false},
        NameCase{"a b c d e f g h", true}, NameCase{"a b c d e f g h i", false},
        NameCase{"Sunny Harbor Hat", true}, NameCase{"Sunny Harbor Hats", false},
        // spaces: only single ones between other characters
        NameCase{" abc", false}, NameCase{"abc ", false}, NameCase{"ab  cd", false}, NameCase{"ab cd", true},
        NameCase{"a b", true}, NameCase{"   ", false}, NameCase{"ab\tcd", false},
        // first character a letter; digits elsewhere
        NameCase{"1abc", false}, NameCase{"9 lives", false}, NameCase{"abc1", true}, NameCase{"a1 2b", true},
        NameCase{"Zz9", true}, NameCase{"AAA", true},
        // nothing but ASCII letters, digits and spaces
        NameCase{"ab_c", false}, NameCase{"ab-c", false}, NameCase{"ab.c", false}, NameCase{"ab@c", false},
        NameCase{"Zo\xC3\xAB", false}, NameCase{"\xC3\x89mile", false}, NameCase{"abc\xFF", false},
        NameCase{std::string("ab\0c", 4), false}, NameCase{"ab`c", false}, NameCase{"ab[c", false},
        NameCase{"ab{c", false}, NameCase{"@bc", false}));

struct NormalCase {
    std::string name;
    std::string normal;
};

class NormalForm : public ::testing::TestWithParam<NormalCase> {};

TEST_P(NormalForm, DropsSpacesAndFoldsAsciiCase) { EXPECT_EQ(NormalName(GetParam().name), GetParam().normal); }

// Folding adds 32 to a capital's code, so a range one too wide would turn @ into ` and [ into {.
// The two-byte UTF-8 letter must come back unchanged.
INSTANTIATE_TEST_SUITE_P(Names, NormalForm,
                         ::testing::Values(NormalCase{"Sunny Harbor", "sunnyharbor"},
                                           NormalCase{"SUNNY HARBOR", "sunnyharbor"},
                                           NormalCase{"sunnyharbor", "sunnyharbor"},
                                           NormalCase{"S u n n y", "sunny"}, NormalCase{"AZaz09", "azaz09"},
                                           NormalCase{"Wit Ty Compass", "wittycompass"},
                                           // only ASCII letters change
                                           NormalCase{"@[`{", "@[`{"}, NormalCase{"\xC3\x89", "\xC3\x89"},
                                           NormalCase{"", ""}));

// Both sides are normalized, so the spelling of kBotName itself does not matter. The spaced-out
// form has 23 characters, over the screen name limit, and still compares equal.
TEST(Names, OneNameInEveryFormComparesEqual) {
    for (const char *form : {"WittyCompass", "witty compass", "W I T T Y C O M P A S S", "wittycompass"})
        EXPECT_EQ(NormalName(form), NormalName(kBotName)) << form;
    // Digits stay in the normal form, so they tell names apart.
    EXPECT_NE(NormalName("Sunny Harbor"), NormalName("Sunny Harbor1"));
}

TEST(Passwords, LengthFromOneToSixtyBytes) {
    EXPECT_FALSE(IsValidPassword(""));
    EXPECT_TRUE(IsValidPassword("x"));
    EXPECT_TRUE(IsValidPassword(std::string(60, 'p')));
    EXPECT_FALSE(IsValidPassword(std::string(61, 'p')));
    EXPECT_TRUE(IsValidPassword(std::string(60, ' ')));  // any bytes count
}

}  // namespace
}  // namespace bwl
