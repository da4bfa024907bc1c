#include "lookup/scraper.h"

#include "lookup/code_rules.h"
#include "lookup/messages.h"

namespace kestrane {

namespace {

constexpr int32_t kMarkerLength = static_cast<int32_t>(kCellMarker.size());
constexpr std::string_view kReasonEnd = "</td>";
constexpr std::string_view kCellEnd = "  ";  // the site pads the other cells with blanks
constexpr std::string_view kNoReasonCell = "&nbsp;";
constexpr int kCellsPerRecord = 7;

// Finds one cell end text for cells at ever later markers. Every marker begins a character of the
// same reading of the page, so the searches from two markers agree on what lies after the later one:
// a search that found nothing from one marker finds nothing from any later one, and one that found the
// end at e finds the same e from any marker up to e. Remembering both keeps a page of cells without
// ends (or with one far end) linear in its size.
class CellEnd {
public:
    explicit CellEnd(std::string_view endText) : endText_(endText) {}
    int32_t findFrom(std::string_view page, int32_t a) {
        if (failedFrom_ != -1 && a >= failedFrom_) return -1;
        if (a >= lastFrom_ && a <= lastHit_) return lastHit_;
        const int32_t e = findText(page, endText_, a);
        if (e == -1) {
            failedFrom_ = a;
        } else {
            lastFrom_ = a;
            lastHit_ = e;
        }
        return e;
    }

private:
    std::string_view endText_;
    int32_t failedFrom_ = -1;
    int32_t lastFrom_ = -1;
    int32_t lastHit_ = -2;
};

// The content of the cell whose marker starts at a, up to the first end text at or after a.
Text cellContent(std::string_view page, int32_t a, CellEnd& end) {
    const int32_t e = end.findFrom(page, a);
    return textMid(page, static_cast<int64_t>(a) + kMarkerLength, static_cast<int64_t>(e) - a - kMarkerLength);
}

bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

}  // namespace

bool scrapeViolationPage(std::string_view page, const std::function<void(ViolationRecord&)>& onRecord, PageCounters& g,
                         const std::atomic<bool>* stop) {
    // The page is only read; the caller keeps it unchanged while the scrape runs.
    g = PageCounters{};
    CellEnd reasonEnd(kReasonEnd);
    CellEnd cellEnd(kCellEnd);

    // First pass: count the cells.
    int32_t hit = findText(page, kCellMarker, 1);
    if (hit != -1) {
        g.cellCount = 1;
        while ((hit = findText(page, kCellMarker, static_cast<int64_t>(hit) + kMarkerLength)) != -1) {
            ++g.cellCount;
            if (g.cellCount % 4096 == 0 && stopped(stop)) return false;
        }
    }
    g.recordCount = g.cellCount / kCellsPerRecord;

    // Second pass: read the records; cells past the last full group of seven stay unread. The first two
    // cells of a record (its number and the plate) are not shown.
    int32_t a = 0;
    ViolationRecord record;
    for (int32_t i = 1; i <= g.recordCount; ++i) {
        if (stopped(stop)) return false;
        record = ViolationRecord{};
        for (int k = 1; k <= kCellsPerRecord; ++k) {
            a = findText(page, kCellMarker, (i == 1 && k == 1) ? 1 : static_cast<int64_t>(a) + kMarkerLength);
            if (k == 3) {
                record[kReason] = cellContent(page, a, reasonEnd);
            } else if (k >= 4) {
                record[k - 3] = cellContent(page, a, cellEnd);
            }
        }
        const Text& code = record[kCode];
        if (textEquals(record[kReason], kNoReasonCell)) {
            auto reason = reasonForCode(code);
            record[kReason] = reason ? std::move(*reason) : Text(msg::kNoReason);
        }
        if (auto points = pointsForCode(code, g.pointsTotal)) record[kPoints] = std::move(*points);
        record[kFine] = fineForCode(code, g.fineTotal);
        onRecord(record);
    }
    return !stopped(stop);
}

Text pageSummary(const Text& plate, const PageCounters& g) {
    if (g.recordCount == 0) return concatText(msg::kPlatePrefix, plate, msg::kNoRecordTail);
    if (g.fineTotal == 0) {
        return concatText(msg::kPlatePrefix, plate, msg::kSummaryCount, toText(g.recordCount), msg::kSummaryPoints,
                          toText(g.pointsTotal), msg::kSummaryPointsEnd);
    }
    return concatText(msg::kPlatePrefix, plate, msg::kSummaryCount, toText(g.recordCount), msg::kSummaryPoints,
                      toText(g.pointsTotal), msg::kSummaryFine, toText(g.fineTotal), msg::kSummaryFineEnd);
}

}  // namespace kestrane
