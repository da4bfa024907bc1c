#include "lookup/scraper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "gbk.h"
#include "lookup/messages.h"
#include "program/query_handlers.h"
#include "tests/headless_window.h"

namespace kestrane {
namespace {

using test::gbk;

// The scrape as the window shows it: each record into the list, then the status line, and the no-record
// box for a page without records.
bool parseViolationPage(std::string_view page, HeadlessWindow& ui, PageCounters& counters,
                        const std::atomic<bool>* stop = nullptr) {
    int32_t shown = 0;
    if (!scrapeViolationPage(
            page, [&](ViolationRecord& r) { showRecord(ui, shown++, r); }, counters, stop)) {
        return false;
    }
    ui.setCaption(Control::StatusLabel, pageSummary(ui.getText(Control::PlateEdit), counters));
    if (counters.recordCount == 0) {
        ui.messageBox(Text(msg::kNoRecordBoxText), kMessageBoxInformation, Text(msg::kNoRecordBoxCaption));
    }
    return true;
}

struct Record {
    std::string reason, time, place, code, department;
};

// One cell as the site writes it: the reason ends at "</td>", the other cells are padded with blanks.
std::string cell(const std::string& content, bool padded = true) {
    return std::string(kCellMarker) + content + (padded ? "    </td>" : "</td>");
}

// A result page (UTF-8) in the site's markup.
std::string page(const std::vector<Record>& records) {
    std::string p = "<html><body><table id=\"GridView1\"><tr><th>序号</th></tr>\r\n";
    int n = 1;
    for (const auto& r : records) {
        p += "<tr>" + cell(std::to_string(n++)) + cell("川EA1234") + cell(r.reason, false) + cell(r.time) +
             cell(r.place) + cell(r.code) + cell(r.department) + "</tr>\r\n";
    }
    return p + "</table></body></html>";
}

struct Scrape {
    HeadlessWindow ui;
    PageCounters counters;
    Scrape(const std::string& utf8Page, const std::string& plate = "A1234") {
        ui.setText(Control::PlateEdit, plate);
        parseViolationPage(gbk(utf8Page), ui, counters);
    }
    std::string cellAt(size_t row, int col) const { return ui.rows().at(row)[static_cast<size_t>(col)]; }
};

const Record kBelt{"&nbsp;", "2010-10-19 08:30", "人民路", "1240", "交警一大队"};
const Record kSpeed{"超速行驶", "2010-10-20 09:15", "滨江路", "1303", "交警二大队"};

TEST(Scraper, RecordsAtEvenRowsWithSummary) {
    Scrape s(page({kBelt, kSpeed}));
    const auto rows = s.ui.rows();
    ASSERT_EQ(rows.size(), 4u);
    const HeadlessWindow::Row first = {
        gbk("驾驶人未按规定使用安全带"), gbk("2010-10-19 08:30"), gbk("人民路"), "1240", gbk("交警一大队"), "2", "200"};
    const HeadlessWindow::Row second = {
        gbk("超速行驶"), gbk("2010-10-20 09:15"), gbk("滨江路"), "1303", gbk("交警二大队"), "3", "150"};
    EXPECT_EQ(rows[0], first);
    EXPECT_EQ(rows[1], HeadlessWindow::Row{});
    EXPECT_EQ(rows[2], second);
    EXPECT_EQ(rows[3], HeadlessWindow::Row{});
    EXPECT_EQ(s.ui.caption(Control::StatusLabel), gbk("川EA1234 共有:2条违章记录，合计扣:5分 大约罚款:200元"));
    EXPECT_EQ(s.counters.recordCount, 2);
    EXPECT_EQ(s.counters.cellCount, 14);
    EXPECT_EQ(s.counters.pointsTotal, 5);
    EXPECT_EQ(s.counters.fineTotal, 200);
    EXPECT_TRUE(s.ui.boxes().empty());
    EXPECT_EQ(s.ui.misuseCount(), 0);  // every row existed before its cells were written
}

TEST(Scraper, ThreeRecordsFillSixRows) {
    Scrape s(page({kSpeed, kSpeed, kSpeed}));
    const auto rows = s.ui.rows();
    ASSERT_EQ(rows.size(), 6u);
    for (size_t r = 0; r < 6; ++r) EXPECT_EQ(rows[r][3], r % 2 ? "" : "1303") << r;
}

TEST(Scraper, NoRecordShowsLineAndBox) {
    for (const std::string& p : {std::string("<html>没有记录</html>"), std::string(""),
                                 cell("1") + cell("2") + cell("3") + cell("4") + cell("5") + cell("6")}) {
        Scrape s(p, "B9876");
        EXPECT_TRUE(s.ui.rows().empty());
        EXPECT_EQ(s.ui.caption(Control::StatusLabel), gbk("川EB9876 没有违章记录！"));
        const auto boxes = s.ui.boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, gbk("1、恭喜你！无违章记录！\r\n\r\n2、车型或车牌号输入错误！"));
        EXPECT_EQ(boxes[0].caption, gbk("无记录原因"));
        EXPECT_EQ(boxes[0].flags, 64);
    }
}

TEST(Scraper, CellsBeyondTheLastFullRecordAreIgnored) {
    std::string p = page({kSpeed});
    for (int i = 0; i < 6; ++i) p += cell("9999");  // 13 markers in all
    Scrape s(p);
    EXPECT_EQ(s.counters.cellCount, 13);
    EXPECT_EQ(s.counters.recordCount, 1);
    ASSERT_EQ(s.ui.rows().size(), 2u);
    EXPECT_EQ(s.cellAt(0, 3), "1303");
}

TEST(Scraper, MissingReasonsComeFromTheCodeTable) {
    Scrape s(page({{"&nbsp;", "t", "p", "9999", "d"},
                   kBelt,
                   {"自填原因", "t", "p", "1240", "d"},
                   {" &nbsp;", "t", "p", "1240", "d"}}));
    EXPECT_EQ(s.cellAt(0, 0), gbk("无原因，请查看违章代码！"));
    EXPECT_EQ(s.cellAt(2, 0), gbk("驾驶人未按规定使用安全带"));
    EXPECT_EQ(s.cellAt(4, 0), gbk("自填原因"));
    EXPECT_EQ(s.cellAt(6, 0), " &nbsp;");  // only exactly "&nbsp;" counts as missing
}

TEST(Scraper, TextsKeptAsCut) {
    Scrape s(page({{"a &amp; b ", " 08:30", "<b>x</b>", "1240", " d"}}));
    EXPECT_EQ(s.cellAt(0, 0), "a &amp; b ");
    EXPECT_EQ(s.cellAt(0, 1), " 08:30");
    EXPECT_EQ(s.cellAt(0, 2), "<b>x</b>");
    EXPECT_EQ(s.cellAt(0, 4), " d");
}

TEST(Scraper, NoFinePartWhenNothingIsAdded) {
    Scrape s(page({kSpeed, {"r", "t", "p", "1074", "d"}}));
    EXPECT_EQ(s.cellAt(2, 6), gbk("未知"));
    EXPECT_EQ(s.cellAt(2, 5), "");  // second character "0": no points shown
    EXPECT_EQ(s.ui.caption(Control::StatusLabel), gbk("川EA1234 共有:2条违章记录，合计扣:3分"));
}

TEST(Scraper, MissingEndTextsGiveEmptyCells) {
    // The last cell has no padding and the page has no "</td>" after the reason of the only record.
    std::string p;
    for (const char* c : {"1", "2"}) p += cell(c);
    p += std::string(kCellMarker) + "reason without end";
    for (const char* c : {"t", "p", "1240"}) p += std::string(kCellMarker) + c + "  ";
    p += std::string(kCellMarker) + "dept";
    Scrape s(p);
    ASSERT_EQ(s.ui.rows().size(), 2u);
    EXPECT_EQ(s.cellAt(0, 0), "");
    EXPECT_EQ(s.cellAt(0, 3), "1240");
    EXPECT_EQ(s.cellAt(0, 4), "");
    EXPECT_EQ(s.cellAt(0, 6), "200");
}

// A cell begins only where a character of the page begins: after an odd run of high bytes the
// marker's "<" is the second byte of a character, and what follows is no cell.
TEST(Scraper, MarkersCountOnlyWhereACharacterBegins) {
    struct Case {
        const char* before;  // GBK bytes right before the fourth of eight markers
        int32_t cells;
    };
    const Case cases[] = {
        {"", 8},
        {"\xB4\xA8", 8},  // 川: a whole character
        {"\xB4", 7},
        {"\xB4\xA8\xB4", 7},
        {"x\xB4", 7},
        {"\xB4x", 8},         // the low byte ends the character: the marker begins the next
        {"\x81\x30\x81", 7},  // a four-byte character begun before: pairs end with their low bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.before)));
        std::string p;
        for (int i = 0; i < 8; ++i)
            p += (i == 3 ? std::string(c.before) : "") + std::string(kCellMarker) + "c" + std::to_string(i) + "  ";
        HeadlessWindow ui;
        ui.setText(Control::PlateEdit, "A1234");
        PageCounters counters;
        ASSERT_TRUE(parseViolationPage(p, ui, counters));
        EXPECT_EQ(counters.cellCount, c.cells);
        ASSERT_EQ(counters.recordCount, 1);
        // The time is the fourth cell: the fourth marker's when it counts, else the fifth's.
        EXPECT_EQ(ui.rows().at(0)[1], c.cells == 8 ? "c3" : "c4");
    }
}

TEST(Scraper, CellsWithoutEndsOnABigPage) {
    // 160,000 bare cell markers (11 MB): every cell's end is searched for and never found. Remembering
    // where a search failed keeps this linear, a fraction of a second; searching from every cell would
    // take hours. The scrape runs on a thread of its own and is stopped when it outlasts a bound far
    // above the linear time; the cells read as empty, as they would one by one.
    std::string p;
    p.reserve(160000 * kCellMarker.size());
    for (int i = 0; i < 160000; ++i) p += kCellMarker;
    HeadlessWindow ui;
    ui.setText(Control::PlateEdit, "A1234");
    PageCounters counters;
    std::atomic<bool> stop{false};
    std::promise<bool> finished;
    auto result = finished.get_future();
    std::thread scrape([&] { finished.set_value(parseViolationPage(p, ui, counters, &stop)); });
    const bool inTime = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    stop = true;
    scrape.join();
    ASSERT_TRUE(inTime) << "the scrape of cells without ends did not end within 20 s";
    ASSERT_TRUE(result.get());
    EXPECT_EQ(counters.recordCount, 160000 / 7);
    const auto rows = ui.rows();
    ASSERT_EQ(rows.size(), 2u * (160000 / 7));
    HeadlessWindow::Row expected{};
    expected[6] = gbk("未知");
    EXPECT_EQ(rows[0], expected);
    EXPECT_EQ(rows[rows.size() - 2], expected);
}

TEST(Scraper, OneFarEndServesEveryCellBeforeIt) {
    // Two records and a single end text after them: each cell runs up to it, exactly as a search from
    // that cell would find it.
    std::string p;
    for (int i = 0; i < 14; ++i) p += std::string(kCellMarker) + static_cast<char>('a' + i);
    p += "  </td>";
    Scrape s(p);
    ASSERT_EQ(s.ui.rows().size(), 4u);
    auto rest = [&](int cell, const char* end) {  // the text after the cell's marker, up to the end
        const size_t from = p.find(std::string(kCellMarker) + static_cast<char>('a' + cell)) + kCellMarker.size();
        return p.substr(from, p.find(end) - from);
    };
    EXPECT_EQ(s.cellAt(0, 0), rest(2, "</td>"));  // the reason runs up to "</td>", after the blanks
    EXPECT_EQ(s.cellAt(0, 1), rest(3, "  "));
    EXPECT_EQ(s.cellAt(2, 0), rest(9, "</td>"));
    EXPECT_EQ(s.cellAt(2, 4), rest(13, "  "));
}

TEST(Scraper, StopsAtTheNextRecordWhenAsked) {
    struct Stopper : HeadlessWindow {
        std::atomic<bool> stop{false};
        void listInsertItem(Control c, int32_t index, Text title) override {
            HeadlessWindow::listInsertItem(c, index, std::move(title));
            if (rows().size() == 5) stop = true;  // during the third record
        }
    } ui;
    ui.setText(Control::PlateEdit, "A1234");
    ui.setCaption(Control::StatusLabel, "before");
    PageCounters counters;
    EXPECT_FALSE(parseViolationPage(gbk(page({kBelt, kSpeed, kBelt, kSpeed, kBelt})), ui, counters, &ui.stop));
    EXPECT_EQ(ui.rows().size(), 6u);  // the third record is finished, the fourth never starts
    EXPECT_EQ(ui.caption(Control::StatusLabel), "before");
    EXPECT_TRUE(ui.boxes().empty());
    // A page without records, stopped: no box either.
    Stopper none;
    none.stop = true;
    EXPECT_FALSE(parseViolationPage(gbk(page({})), none, counters, &none.stop));
    EXPECT_TRUE(none.boxes().empty());
}

TEST(Scraper, CountersStartAfreshForEachPage) {
    HeadlessWindow ui;
    ui.setText(Control::PlateEdit, "A1234");
    PageCounters counters;
    parseViolationPage(gbk(page({kBelt})), ui, counters);
    parseViolationPage(gbk(page({kBelt})), ui, counters);
    EXPECT_EQ(counters.recordCount, 1);
    EXPECT_EQ(counters.pointsTotal, 2);
    EXPECT_EQ(counters.fineTotal, 200);
}

}  // namespace
}  // namespace kestrane
