/*
 * Runs the data-time fetch through the shared page-fetch helpers. prepareTimeTask binds the task
 * to the home page and the time work file. The start timer's tick stops that timer and queues the
 * task, and download events drive the progress timer until the end event, whose outcome
 * finishDataTime turns into the label's line.
 */
#include "program/data_time_handlers.h"

#include "lookup/messages.h"

namespace kestrane {

void prepareTimeTask(TimeState& dataTime, const DownloadSettings& settings, WindowOps& ui) {
    preparePageFetch(dataTime.fetch, settings, settings.siteUrl + "/index.aspx", settings.runDirectory + kTimeWorkFile,
                     [&dataTime, &settings, &ui](const DownloadEvent& event) {
                         return onTimeDownloadEvent(dataTime, settings, ui, event);
                     });
}

void onDataTimeTick(TimeState& dataTime, WindowOps& ui) {
    // Period 0 stops the start timer, so this tick queues the task only once.
    ui.setPeriod(Control::StartTimer, 0);
    ui.setCaption(Control::DataTimeLabel, Text(msg::kFetchingDataTime));
    addTask(dataTime.fetch.downloader, dataTime.fetch.task);
}

int32_t onTimeDownloadEvent(TimeState& dataTime, const DownloadSettings& settings, WindowOps& ui,
                            const DownloadEvent& event) {
    DownloadOutcome outcome;
    if (!followFetchEvent(dataTime.fetch, ui, Control::DataTimeTimer, event, outcome)) return 0;
    const DataTimeResult result = finishDataTime(outcome, settings.runDirectory + kTimeWorkFile);
    if (dataTime.fetch.stop) return 0;  // the program is ending: the window no longer listens
    // The bar jumps to 100 only on success; after a failure it stays where the last progress tick
    // left it.
    if (result.ok) ui.setPosition(Control::DataTimeProgress, 100);
    ui.setCaption(Control::DataTimeLabel, result.line);
    return 0;
}

void onDataTimeProgressTick(TimeState& dataTime, WindowOps& ui) {
    ui.setPosition(Control::DataTimeProgress, fetchProgress(dataTime.fetch));
}

}  // namespace kestrane
