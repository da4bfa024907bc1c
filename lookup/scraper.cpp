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
    int32_t findFrom(std::string_view page, int32_t from) {
        if (failedFrom_ != -1 && from >= failedFrom_) return -1;
        if (from >= lastFrom_ && from <= lastHit_) return lastHit_;
        const int32_t end = findText(page, endText_, from);
        if (end == -1) {
            failedFrom_ = from;
        } else {
            lastFrom_ = from;
            lastHit_ = end;
        }
        return end;
    }

private:
    std::string_view endText_;
    int32_t failedFrom_ = -1;
    int32_t lastFrom_ = -1;
    int32_t lastHit_ = -2;
};

// The content of the cell whose marker starts at marker, up to the first end text at or after it.
Text cellContent(std::string_view page, int32_t marker, CellEnd& end) {
    const int32_t at = end.findFrom(page, marker);
    return textMid(page, static_cast<int64_t>(marker) + kMarkerLength,
                   static_cast<int64_t>(at) - marker - kMarkerLength);
}

bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

}  // namespace

bool scrapeViolationPage(std::string_view page, const std::function<void(ViolationRecord&)>& onRecord,
                         PageCounters& counters, const std::atomic<bool>* stop) {
    // The page is only read; the caller keeps it unchanged while the scrape runs.
    counters = PageCounters{};
    CellEnd reasonEnd(kReasonEnd);
    CellEnd cellEnd(kCellEnd);

    // One pass over the page: every seventh cell completes a record, which is read and handed on at
    // once; cells past the last full group of seven stay unread. The first two cells of a record (its
    // number and the plate) are not shown.
    std::array<int32_t, kCellsPerRecord> group{};  // where the cells of the record in hand begin
    ViolationRecord shown;
    for (int32_t hit = findText(page, kCellMarker, 1); hit != -1;
         hit = findText(page, kCellMarker, static_cast<int64_t>(hit) + kMarkerLength)) {
        group[static_cast<size_t>(counters.cellCount % kCellsPerRecord)] = hit;
        ++counters.cellCount;
        if (counters.cellCount % kCellsPerRecord != 0) continue;
        if (stopped(stop)) return false;
        ++counters.recordCount;
        shown = ViolationRecord{};
        shown[kReason] = cellContent(page, group[2], reasonEnd);
        for (int cell = 4; cell <= kCellsPerRecord; ++cell) {
            shown[static_cast<size_t>(cell - 3)] = cellContent(page, group[static_cast<size_t>(cell - 1)], cellEnd);
        }
        const Text& code = shown[kCode];
        if (textEquals(shown[kReason], kNoReasonCell)) {
            auto reason = reasonForCode(code);
            shown[kReason] = reason ? std::move(*reason) : Text(msg::kNoReason);
        }
        if (auto points = pointsForCode(code, counters.pointsTotal)) shown[kPoints] = std::move(*points);
        shown[kFine] = fineForCode(code, counters.fineTotal);
        onRecord(shown);
    }
    return !stopped(stop);
}

Text pageSummary(const Text& plate, const PageCounters& counters) {
    if (counters.recordCount == 0) return concatText(msg::kPlatePrefix, plate, msg::kNoRecordTail);
    if (counters.fineTotal == 0) {
        return concatText(msg::kPlatePrefix, plate, msg::kSummaryCount, toText(counters.recordCount),
                          msg::kSummaryPoints, toText(counters.pointsTotal), msg::kSummaryPointsEnd);
    }
    return concatText(msg::kPlatePrefix, plate, msg::kSummaryCount, toText(counters.recordCount), msg::kSummaryPoints,
                      toText(counters.pointsTotal), msg::kSummaryFine, toText(counters.fineTotal),
                      msg::kSummaryFineEnd);
}

}  // namespace kestrane
