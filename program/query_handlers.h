// The query as the window runs it: a click of the query button (or Enter in the plate box) fetches the
// result page into the work file "WZ.txt" in the background, the query progress bar follows it, and the
// result list and the status line show what it came to.
#pragma once

#include <atomic>
#include <cstdint>

#include "lookup/query.h"
#include "program/download_settings.h"
#include "program/page_fetch.h"
#include "program/window_ops.h"

namespace kestrane {

struct QueryState {
    PageFetch fetch;  // the query's task, its download slot and announced length
    std::atomic<int32_t> queryBusy{0};
    Text pageText;          // the last page read
    PageCounters counters;  // pointsTotal, recordCount, cellCount, fineTotal of that page
};

// What a click of the query button (or Enter in the plate box) does.
void startQuery(QueryState& query, const DownloadSettings& settings, WindowOps& ui);
// The download events of the query (on the facility's thread).
int32_t onQueryDownloadEvent(QueryState& query, const DownloadSettings& settings, WindowOps& ui,
                             const DownloadEvent& event);
// The tick of the query's progress timer.
void onQueryProgressTick(QueryState& query, WindowOps& ui);
// One record as the list shows it: a row at 2 × index with its seven cells, then an empty row.
void showRecord(WindowOps& ui, int32_t index, ViolationRecord& record);

}  // namespace kestrane
