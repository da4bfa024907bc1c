#include "lookup/code_rules.h"

#include <gtest/gtest.h>

#include "gbk.h"

namespace kestrane {
namespace {

using test::gbk;

TEST(CodeTables, AreTheBuiltInTextsByteForByte) {
    EXPECT_EQ(reasonTable.size(), 1391u);
    EXPECT_EQ(fineTable.size(), 2056u);
    EXPECT_TRUE(reasonTable.starts_with(gbk("1074不按规定倒车的=\r\n1075")));
    EXPECT_TRUE(reasonTable.ends_with(gbk("5602使用其他车辆的机动车号牌=")));
    EXPECT_NE(reasonTable.find(gbk("1711饮酒后驾驶营运机动车= \r\n")), std::string_view::npos);
    EXPECT_TRUE(fineTable.starts_with("10011000=\r\n10011500=\r\n"));
    EXPECT_NE(fineTable.find("\r\n1322150= \r\n"), std::string_view::npos);
    EXPECT_TRUE(fineTable.ends_with("\r\n11112000=\r\n13032100="));
}

struct RuleCase {
    const char* code;    // as the page has it (converted to GBK)
    const char* reason;  // nullptr: no reason
    const char* points;  // nullptr: nothing shown
    int pointsAdded;
    const char* fine;
    int fineAdded;
};

TEST(CodeRules, ReasonPointsAndFine) {
    const RuleCase cases[] = {
        {"1074", "不按规定倒车的", nullptr, 0, "未知", 0},
        {"1711", "饮酒后驾驶营运机动车", "12", 12, "未知", 0},
        {"1710", "公路客运车辆载客超过额定乘员20%", "12", 12, "未知", 0},
        {"1240", "驾驶人未按规定使用安全带", "2", 2, "200", 200},
        {"1303", nullptr, "3", 3, "150", 0},
        {"13031", nullptr, "3", 3, "150", 0},
        {"13032", nullptr, "3", 3, "100", 100},
        // Codes are matched where a row begins, not inside another row.
        {"1015", nullptr, nullptr, 0, "200", 200},
        {"10011", nullptr, nullptr, 0, "未知", 0},  // the row's rest "000" is no amount
        {"1001", nullptr, nullptr, 0, "1000", 1000},
        {"16037", nullptr, "6", 6, "2000", 2000},
        {"1603", nullptr, "6", 6, "1000", 1000},
        {"9999", nullptr, "9", 9, "未知", 0},
        {"107", nullptr, nullptr, 0, "未知", 0},  // "107" begins "1074" etc., but a digit follows
        {"", nullptr, "", 0, "未知", 0},          // no second character: an empty points text
        {"1", nullptr, "", 0, "未知", 0},
        {"1A", nullptr, "A", 0, "未知", 0},
        {"1074 ", nullptr, nullptr, 0, "未知", 0},  // taken exactly as scraped, no trimming
        // A code cell that holds text, such as words of a reason: no row begins with it.
        {"倒车", nullptr, "\xb9", 0, "未知", 0},
        {"10101", nullptr, nullptr, 0, "未知", 0},  // rest "000" and "500": the first row decides
        {"1604", nullptr, "6", 6, "500", 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const Text code = gbk(c.code);
        const auto reason = reasonForCode(code);
        if (c.reason) {
            ASSERT_TRUE(reason.has_value());
            EXPECT_EQ(*reason, gbk(c.reason));
        } else {
            EXPECT_FALSE(reason.has_value());
        }
        int32_t points = 10;
        const auto shown = pointsForCode(code, points);
        if (c.points) {
            ASSERT_TRUE(shown.has_value());
            EXPECT_EQ(*shown, c.points);
        } else {
            EXPECT_FALSE(shown.has_value());
        }
        EXPECT_EQ(points, 10 + c.pointsAdded);
        int32_t fines = 7;
        EXPECT_EQ(fineForCode(code, fines), gbk(c.fine));
        EXPECT_EQ(fines, 7 + c.fineAdded);
    }
}

TEST(CodeRules, FineRowsWithLongAmountsOrNoAmount) {
    int32_t total = 0;
    EXPECT_EQ(fineForCode("5012", total), "1500");  // row "50121500"
    EXPECT_EQ(total, 1500);
    EXPECT_EQ(fineForCode("50121500", total), gbk("未知"));  // nothing after the code
    EXPECT_EQ(fineForCode("160", total), gbk("未知"));       // first row "16011000": rest "11000"
    EXPECT_EQ(fineForCode("1013200=", total), gbk("未知"));
    EXPECT_EQ(total, 1500);
}

}  // namespace
}  // namespace kestrane
