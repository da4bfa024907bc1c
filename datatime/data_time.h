// The site's data time: once per run, a second after the window is created, the site's home page is
// fetched into the work file "time.txt" and the date of the site's data shown in DataTimeLabel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/download.h"
#include "platform/event_gate.h"
#include "program/run_state.h"
#include "program/window_ops.h"

namespace kestrane {

struct TimeState {
    std::shared_ptr<EventGate> gate = std::make_shared<EventGate>();  // closed at shutdown
    TaskParam timeTask;
    Download timeDownloader;
    std::atomic<int32_t> timeTotalBytes{0};
    std::atomic<bool> stop{false};  // set when the program ends
};

inline constexpr const char* kTimeWorkFile = "/time.txt";

// The created handler's settings of timeTask.
void prepareTimeTask(TimeState& t, const RunState& run, WindowOps& ui);
// The tick of StartTimer: starts the fetch, once.
void onDataTimeTick(TimeState& t, WindowOps& ui);
// The download events of timeDownloader (on the facility's thread).
int32_t onTimeDownloadEvent(TimeState& t, const RunState& run, WindowOps& ui, int32_t event, int32_t value);
// The tick of DataTimeTimer.
void onDataTimeProgressTick(TimeState& t, WindowOps& ui);
// The caption of DataTimeLabel for a home page (GBK): "数据时间:" and the text of the element LaTime1 with
// every blank removed (a blank character, not a 0x20 byte inside a two-byte one), or the failure caption
// when the page has no LaTime1.
Text dataTimeCaption(std::string_view page);

}  // namespace kestrane
