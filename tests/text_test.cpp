#include "platform/text.h"

#include <gtest/gtest.h>

#include <limits>

#include "delete_text.h"

namespace kestrane {
namespace {

TEST(TextMid, CutsByBytePositions) {
    struct Case {
        const char* t;
        int64_t start, n;
        const char* want;
    } cases[] = {
        {"abcdef", 2, 3, "bcd"}, {"abcdef", 5, 10, "ef"}, {"abcdef", 0, 3, ""},
        {"abcdef", -4, 9, ""},   {"abcdef", 7, 1, ""},    {"abcdef", 6, 1, "f"},
        {"abcdef", 2, 0, ""},    {"abcdef", 2, -1, ""},   {"", 1, 1, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(textMid(c.t, c.start, c.n), c.want) << c.t << " " << c.start << " " << c.n;
}

TEST(FindText, MatchesOnlyWhereCharactersBegin) {
    const Text gbk = "\x81\x40@x";  // a two-byte character whose second byte is '@', then '@x'
    EXPECT_EQ(findText(gbk, "@", 1), 3);
    EXPECT_EQ(findText("\x81\x40", "@", 1), -1);
    // Counting from start: starting on a second byte treats it as a character of its own.
    EXPECT_EQ(findText(gbk, "@", 2), 2);
    EXPECT_EQ(findText("ab\xb4\xa8"
                       "E",
                       "E", 1),
              5);
    // A sought text that begins with a lead byte: after a miss on a two-byte character, the search goes
    // on after the whole character, not on its second byte (here a lead byte too).
    EXPECT_EQ(findText("\xb0\xb0\xa1\xa1", "\xb0\xa1", 1), -1);
    EXPECT_EQ(findText("\xb0\xb0\xb0\xa1", "\xb0\xa1", 1), 3);
    EXPECT_EQ(findText("abcabc", "bc", 3), 5);
    EXPECT_EQ(findText("abcabc", "bc", -7), 2);
    EXPECT_EQ(findText("abc", "abcd", 1), -1);
    EXPECT_EQ(findText("abc", "x", 1), -1);
    EXPECT_EQ(findText("abc", "c", 4), -1);
}

TEST(FindText, EmptySoughtText) {
    EXPECT_EQ(findText("abc", "", 1), 1);
    EXPECT_EQ(findText("abc", "", 3), 1);  // the searched part "c" is not empty
    EXPECT_EQ(findText("abc", "", 4), -1);
    EXPECT_EQ(findText("", "", 1), -1);
}

TEST(DeleteTextAt, HoldsPositionAndCount) {
    EXPECT_EQ(deleteTextAt("abcdef", 2, 2), "adef");
    EXPECT_EQ(deleteTextAt("abcdef", 0, 1), "bcdef");
    EXPECT_EQ(deleteTextAt("abcdef", 5, 99), "abcd");
    EXPECT_EQ(deleteTextAt("abcdef", 7, 1), "abcdef");
    EXPECT_EQ(deleteTextAt("abcdef", 99, 1), "abcdef");
    EXPECT_EQ(deleteTextAt("abcdef", 2, -3), "abcdef");
}

TEST(ToUpperCase, LeavesSecondBytesAlone) {
    EXPECT_EQ(toUpperCase("a1234"), "A1234");
    // 0x81 0x61 is one character whose second byte looks like 'a'.
    EXPECT_EQ(toUpperCase("\x81"
                          "ab"),
              "\x81"
              "aB");
    EXPECT_EQ(toUpperCase("z\xb4\xa8y"), "Z\xb4\xa8Y");
}

TEST(ToNumber, ReadsLeadingNumber) {
    struct Case {
        const char* t;
        double want;
    } cases[] = {
        {"12\xb7\xd6", 12},                 // 12分
        {"\xa3\xb1\xa3\xb5\xa3\xb0", 150},  // １５０
        {"\xa1\xa1\xa3\xad\xa3\xb3", -3},   // full-width blank, minus, 3
        {"  +2.5e2x", 250},
        {"-.5", -0.5},
        {"7e", 7},
        {"3.", 3},
        {"", 0},
        {"abc", 0},
        {"-", 0},
        {".", 0},
        {"0x10", 0},
        {"inf", 0},
        {"nan", 0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(toNumber(c.t), c.want) << c.t;
}

TEST(RoundNumber, HalvesAwayFromZero) {
    EXPECT_EQ(roundNumber(2.5, 0), 3);
    EXPECT_EQ(roundNumber(-2.5, 0), -3);
    EXPECT_EQ(roundNumber(2.4999999999995, 0), 3);
    EXPECT_EQ(roundNumber(2.49, 0), 2);
    EXPECT_DOUBLE_EQ(roundNumber(1.005, 2), 1.01);
    EXPECT_EQ(roundNumber(0, 0), 0);
}

TEST(TruncateToInteger, TowardZeroAndHeld) {
    EXPECT_EQ(truncateToInteger(2.9), 2);
    EXPECT_EQ(truncateToInteger(-2.9), -2);
    EXPECT_EQ(truncateToInteger(1e12), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(truncateToInteger(-1e12), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(truncateToInteger(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(ToText, NumbersAndBytes) {
    EXPECT_EQ(toText(-42), "-42");
    EXPECT_EQ(bytesToText(std::string("ab\0cd", 5)), "ab");
    EXPECT_EQ(concatText("a", Text("b"), std::string_view("c")), "abc");
    EXPECT_TRUE(textEquals("&nbsp;", "&nbsp;"));
    EXPECT_FALSE(textEquals("&nbsp;", "&nbsp; "));
}

}  // namespace
}  // namespace kestrane
