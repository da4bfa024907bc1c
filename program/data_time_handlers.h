// The data-time fetch as the window runs it: once per run, a second after the window is created, the
// site's home page is fetched into the work file "time.txt" and the date of the site's data shown in the
// data-time label, with its progress bar following the download.
#pragma once

#include <cstdint>

#include "datatime/data_time.h"
#include "program/download_settings.h"
#include "program/page_fetch.h"
#include "program/window_ops.h"

namespace kestrane {

struct TimeState {
    PageFetch fetch;  // the data time's task, its download slot and announced length
};

// The created handler's settings of the data-time task.
void prepareTimeTask(TimeState& dataTime, const DownloadSettings& settings, WindowOps& ui);
// The tick of the start timer: starts the fetch, once.
void onDataTimeTick(TimeState& dataTime, WindowOps& ui);
// The download events of the data-time fetch (on the facility's thread).
int32_t onTimeDownloadEvent(TimeState& dataTime, const DownloadSettings& settings, WindowOps& ui,
                            const DownloadEvent& event);
// The tick of the data time's progress timer.
void onDataTimeProgressTick(TimeState& dataTime, WindowOps& ui);

}  // namespace kestrane
