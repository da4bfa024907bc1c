// The result page as downloaded (UTF-8 bytes) through the converter and the scraper into the headless
// model of the window; the raw bytes are also scraped as they are, as GBK text. Both are also read as the
// site's home page, for the data time.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "datatime/data_time.h"
#include "fuzz_check.h"
#include "lookup/code_rules.h"
#include "lookup/messages.h"
#include "lookup/page.h"
#include "lookup/scraper.h"
#include "platform/converter.h"
#include "program/query_handlers.h"
#include "tests/headless_window.h"

namespace kestrane::fuzz {
namespace {

const Text kPlate = "A1234";

// Where the cells begin (1-based), as the scraper finds them: markers where a character begins, none
// overlapping another.
std::vector<int32_t> referenceCells(std::string_view page) {
    std::vector<int32_t> at;
    for (int32_t hit = referenceFind(page, kCellMarker, 1); hit != -1;
         hit = referenceFind(page, kCellMarker, static_cast<int64_t>(hit) + static_cast<int64_t>(kCellMarker.size()))) {
        at.push_back(hit);
    }
    return at;
}

// A cell's content: from the end of its marker at a up to the first end text found from a.
Text referenceContent(std::string_view page, int32_t a, std::string_view endText) {
    const int64_t e = referenceFind(page, endText, a);
    const int64_t from = static_cast<int64_t>(a) + static_cast<int64_t>(kCellMarker.size());
    if (e == -1 || e <= from) return {};
    return Text(page.substr(static_cast<size_t>(from - 1), static_cast<size_t>(e - from)));
}

// The points column for a code: its second byte, "12" for "7", nothing for "0".
Text expectedPoints(const Text& code) {
    const Text second = textMid(code, 2, 1);
    if (second == "0") return {};
    return second == "7" ? Text("12") : second;
}

// The scrape as the window shows it: each record into the list, then the status line, and the no-record
// box for a page without records.
void parseViolationPage(std::string_view page, HeadlessWindow& ui, PageCounters& counters) {
    int32_t shown = 0;
    // With nothing to stop it, a scrape always runs to its end.
    FUZZ_CHECK(scrapeViolationPage(
        page, [&](ViolationRecord& r) { showRecord(ui, shown++, r); }, counters));
    ui.setCaption(Control::StatusLabel, pageSummary(ui.getText(Control::PlateEdit), counters));
    if (counters.recordCount == 0) {
        ui.messageBox(Text(msg::kNoRecordBoxText), kMessageBoxInformation, Text(msg::kNoRecordBoxCaption));
    }
}

void checkScrape(std::string_view page) {
    HeadlessWindow ui;
    ui.setText(Control::PlateEdit, kPlate);
    PageCounters g{-1, -1, -1, -1};  // whatever the last page left
    parseViolationPage(page, ui, g);

    FUZZ_CHECK(ui.misuseCount() == 0);
    const std::vector<int32_t> cells = referenceCells(page);
    FUZZ_CHECK(g.cellCount == static_cast<int32_t>(cells.size()));
    FUZZ_CHECK(g.recordCount == g.cellCount / kListColumns);
    const auto rows = ui.rows();
    FUZZ_CHECK(rows.size() == 2 * static_cast<size_t>(g.recordCount));

    int32_t points = 0;
    int32_t fine = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
        const auto& row = rows[r];
        if (r % 2 == 1) {
            FUZZ_CHECK(row == HeadlessWindow::Row{});  // the empty row after each record
            continue;
        }
        // The record read the plain way from its seven cells (number, plate, reason, time, place, code,
        // department): the reason cell ends at "</td>", the others at two blanks.
        const int32_t* cell = cells.data() + r / 2 * kListColumns;
        const Text code = referenceContent(page, cell[5], "  ");
        HeadlessWindow::Row expected;
        expected[0] = referenceContent(page, cell[2], "</td>");
        if (expected[0] == "&nbsp;") expected[0] = reasonForCode(code).value_or(Text(msg::kNoReason));
        expected[1] = referenceContent(page, cell[3], "  ");
        expected[2] = referenceContent(page, cell[4], "  ");
        expected[3] = code;
        expected[4] = referenceContent(page, cell[6], "  ");
        expected[5] = expectedPoints(code);
        int32_t unused = 0;
        expected[6] = fineForCode(code, unused);
        FUZZ_CHECK(row == expected);
        FUZZ_CHECK(!row[6].empty());  // a fine, or "unknown"
        points = truncateToInteger(points + toNumber(row[5]));
        if (row[6] != msg::kUnknownFine && code != "1303" && code != "13031") {
            fine = truncateToInteger(fine + toNumber(row[6]));
        }
    }
    FUZZ_CHECK(g.pointsTotal == points);
    FUZZ_CHECK(g.fineTotal == fine);
    FUZZ_CHECK(g.pointsTotal >= 0 && g.fineTotal >= 0);

    const Text caption = ui.caption(Control::StatusLabel);
    FUZZ_CHECK(caption.starts_with(concatText(msg::kPlatePrefix, kPlate)));
    FUZZ_CHECK(caption.size() > msg::kPlatePrefix.size() + kPlate.size());
    const auto boxes = ui.boxes();
    FUZZ_CHECK(boxes.size() <= 1);
    FUZZ_CHECK((boxes.size() == 1) == (g.recordCount == 0));
}

// The home page's data time as the window shows it: the text of the element LaTime1 (after the id and
// the two bytes that close its tag, up to "</span>") without its blank characters.
void checkDataTime(std::string_view page) {
    const Text caption = dataTimeCaption(page);
    const int32_t id = referenceFind(page, "LaTime1", 1);
    if (id == -1) {
        FUZZ_CHECK(caption == msg::kDataTimeFailure);
        return;
    }
    const int64_t from = static_cast<int64_t>(id) + 9;
    const int32_t end = referenceFind(page, "</span>", id);
    Text time;
    if (end != -1 && end > from)
        time = Text(page.substr(static_cast<size_t>(from - 1), static_cast<size_t>(end - from)));
    Text kept;
    for (size_t i = 0; i < time.size(); ++i) {
        if (static_cast<unsigned char>(time[i]) >= 0x80 && i + 1 < time.size()) {
            kept += time.substr(i, 2);
            ++i;
        } else if (time[i] != ' ') {
            kept += time[i];
        }
    }
    FUZZ_CHECK(caption == concatText(msg::kDataTimePrefix, kept));
}

}  // namespace
}  // namespace kestrane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrane;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const Text page = pageTextFromBytes(bytes);
    FUZZ_CHECK(page.find('\0') == Text::npos);
    if (!page.empty()) FUZZ_CHECK(fuzz::isUtf8(bytes));
    if (fuzz::isUtf8(bytes)) {
        // Every Unicode character has a GB18030 form: the text up to the first zero comes back whole.
        FUZZ_CHECK(gbkToUtf8(page) == bytes.substr(0, bytes.find('\0')));
    }

    fuzz::checkScrape(page);
    fuzz::checkScrape(bytes);
    fuzz::checkDataTime(page);
    fuzz::checkDataTime(bytes);
    return 0;
}
