// Turns the site's result page into rows of the result list and a one-line summary.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "platform/text.h"
#include "program/window_ops.h"

namespace kestrane {

// The opening tag of every cell of the site's violation table; a cell's content follows it.
inline constexpr std::string_view kCellMarker =
    "<td style=\"border-color:#B8D0DB;border-width:1px;border-style:Solid;\">";
static_assert(kCellMarker.size() == 70);

// The counters of the last page read.
struct PageCounters {
    int32_t pointsTotal = 0;
    int32_t recordCount = 0;
    int32_t cellCount = 0;
    int32_t fineTotal = 0;
};

// Reads the page (GBK), fills ResultList with one row per record of seven cells, each followed by an
// empty row, and writes the summary into StatusLabel; a page without records also shows a message box.
// When stop is given and becomes true, the scrape ends before its next record, with no summary and no
// box, and the result is false.
bool parseViolationPage(std::string_view pageText, WindowOps& ui, PageCounters& counters,
                        const std::atomic<bool>* stop = nullptr);

}  // namespace kestrane
