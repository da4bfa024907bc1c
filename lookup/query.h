// The violation query: fetches the site's result page for one plate into the work file "WZ.txt" in the
// background, shows the progress in QueryProgress, and hands the page to the scraper or reports a network
// failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "lookup/scraper.h"
#include "platform/download.h"
#include "platform/event_gate.h"
#include "program/run_state.h"
#include "program/window_ops.h"

namespace kestrane {

struct QueryState {
    std::shared_ptr<EventGate> gate = std::make_shared<EventGate>();  // closed at shutdown
    TaskParam queryTask;
    Download queryDownloader;
    std::atomic<int32_t> queryBusy{0};
    std::atomic<int32_t> queryTotalBytes{0};
    Text pageText;
    PageCounters counters;          // pointsTotal, recordCount, cellCount, fineTotal
    std::atomic<bool> stop{false};  // set when the program ends: a running scrape stops at its next record
};

inline constexpr const char* kQueryWorkFile = "/WZ.txt";

// The result page's address for a plate (GBK): the plate is percent-encoded as UTF-8, with ASCII
// letters and digits left as they are.
Text queryUrl(std::string_view site, std::string_view plate);

// What a click of QueryButton (or Enter in PlateEdit) does.
void startQuery(QueryState& q, const RunState& run, WindowOps& ui);
// The download events of queryDownloader (on the facility's thread).
int32_t onQueryDownloadEvent(QueryState& q, const RunState& run, WindowOps& ui, int32_t event, int32_t value);
// The tick of QueryTimer.
void onQueryProgressTick(QueryState& q, WindowOps& ui);

}  // namespace kestrane
