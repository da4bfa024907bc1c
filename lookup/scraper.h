// Turns the site's result page into violation records and the counts behind the one-line summary.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/text.h"

namespace kestrane {

// The opening tag of every cell of the site's violation table; a cell's content follows it.
inline constexpr std::string_view kCellMarker =
    "<td style=\"border-color:#B8D0DB;border-width:1px;border-style:Solid;\">";
static_assert(kCellMarker.size() == 70);

// One violation as listed: reason, time, place, code, collecting department, points, fine (GBK).
inline constexpr int kRecordFields = 7;
using ViolationRecord = std::array<Text, kRecordFields>;
enum RecordField { kReason, kTime, kPlace, kCode, kDepartment, kPoints, kFine };

// The counters of the last page read.
struct PageCounters {
    int32_t pointsTotal = 0;
    int32_t recordCount = 0;
    int32_t cellCount = 0;
    int32_t fineTotal = 0;
};

// Reads the page (GBK): cuts its cells into records of seven, fills in reason, points and fine from the
// code tables, and hands each record to onRecord as soon as it is complete, in page order. When stop is
// given and becomes true, the scrape ends before its next record and the result is false.
bool scrapeViolationPage(std::string_view pageText, const std::function<void(ViolationRecord&)>& onRecord,
                         PageCounters& counters, const std::atomic<bool>* stop = nullptr);

// The status line after a page was read: "川E" + plate + " 共有:…" with the fine part only when something
// was added, or "川E" + plate + " 没有违章记录！" for a page without records.
Text pageSummary(const Text& plate, const PageCounters& counters);

}  // namespace kestrane
