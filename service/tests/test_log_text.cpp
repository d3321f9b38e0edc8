// Text from outside on its way into a log line: one line stays one line, and
// what was escaped can be told from what was sent.
#include <gtest/gtest.h>

#include <string>

#include "base/log_text.h"

namespace bwl {
namespace {

TEST(LogText, EscapesWhatCouldForgeOrHideALine) {
    struct Case {
        const char *what;
        std::string in, out;
    };
    const Case cases[] = {
        {"plain text", "Sunny Harbor said: hi! ~{}[]", "Sunny Harbor said: hi! ~{}[]"},
        {"empty", "", ""},
        {"newline", "Alice\n2026-01-01 sign-on root", "Alice\\x0a2026-01-01 sign-on root"},
        {"carriage return", "a\rb", "a\\x0db"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"tab and escape", "\t\x1b[2J", "\\x09\\x1b[2J"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"high byte", "\x93quoted\x94", "\\x93quoted\\x94"},
        {"UTF-8", "caf\xc3\xa9", "caf\\xc3\\xa9"},
        {"byte 0xff", "\xff", "\\xff"},
        {"backslash", "a\\b", "a\\\\b"},
        {"a backslash cannot pose as an escape", "\\x0a", "\\\\x0a"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(LogText(c.in), c.out) << c.what;
}

TEST(LogText, EveryByteComesOutPrintable) {
    std::string all;
    for (int b = 0; b < 256; b++)
        all += static_cast<char>(b);
    const std::string out = LogText(all);
    for (char ch : out)
        EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << static_cast<int>(static_cast<unsigned char>(ch));
    // 95 printable bytes as they are, the backslash doubled, 160 others as \xHH.
    EXPECT_EQ(out.size(), 94u + 2u + 161u * 4u);
}

}  // namespace
}  // namespace bwl
