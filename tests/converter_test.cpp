/*
 * Tests the converter between encodings: exact results, all-or-nothing failure, growing output, an
 * unknown encoding, the lenient display conversion, and pageTextFromBytes stopping at a zero byte.
 */
#include "platform/converter.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include "lookup/page.h"

namespace kestrane {
namespace {

TEST(Converter, Utf8ToGb18030) {
    Converter c = openConverter("UTF-8", "GB18030");
    ASSERT_TRUE(c);
    EXPECT_EQ(convertBytes(c,
                           "\xe5\xb7\x9d"
                           "EA1234"),
              "\xb4\xa8"
              "EA1234");  // 川EA1234
    EXPECT_EQ(convertBytes(c, ""), "");
    closeConverter(c);
    // Closing resets the handle, so it then tests false.
    EXPECT_FALSE(c);
}

TEST(Converter, AllOrNothing) {
    Converter c = openConverter("UTF-8", "GB18030");
    EXPECT_EQ(convertBytes(c, "good \xff bad"), "");  // invalid byte
    EXPECT_EQ(convertBytes(c, "good \xe5\xb7"), "");  // cut sequence at the end
    EXPECT_EQ(convertBytes(c, "ok"), "ok");           // the converter is usable again
}

TEST(Converter, GrowsForExpandingOutput) {
    // U+0080 is 2 bytes in UTF-8 and 4 in GB18030: the output is twice the input.
    std::string in;
    for (int i = 0; i < 5000; ++i) in += "\xc2\x80";
#ifdef _WIN32
    if (!IsValidCodePage(54936)) GTEST_SKIP() << "no code page 54936 (GB18030) here (Wine 8): GBK has no U+0080";
#endif
    Converter c = openConverter("UTF-8", "GB18030");
    const Bytes out = convertBytes(c, in);
    // 5000 two-byte sequences in, four bytes out for each: 20000.
    EXPECT_EQ(out.size(), 20000u);
}

TEST(Converter, UnknownEncoding) {
    Converter c = openConverter("UTF-8", "NO-SUCH-ENCODING");
    EXPECT_FALSE(c);
    // A converter that failed to open turns any input into empty text.
    EXPECT_EQ(convertBytes(c, "abc"), "");
}

TEST(Converter, LenientDisplayConversion) {
    EXPECT_EQ(gbkToUtf8("\xb4\xa8"
                        "E"),
              "\xe5\xb7\x9d"
              "E");
    EXPECT_EQ(gbkToUtf8("a\xb4"), "a\xef\xbf\xbd");  // half a character
}

TEST(PageText, ConvertsAndStopsAtZeroByte) {
    EXPECT_EQ(pageTextFromBytes("\xe5\xb7\x9d"
                                "E"),
              "\xb4\xa8"
              "E");
    // Everything from the first zero byte on is dropped, "cd" included.
    EXPECT_EQ(pageTextFromBytes(std::string("ab\0cd", 5)), "ab");
    // Input that does not convert yields empty text, not the part before the fault.
    EXPECT_EQ(pageTextFromBytes("ab\xc0"), "");
}

}  // namespace
}  // namespace kestrane
