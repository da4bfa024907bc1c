#include "program/data_time_handlers.h"

#include "lookup/messages.h"

namespace kestrane {

void prepareTimeTask(TimeState& t, const DownloadSettings& settings, WindowOps& ui) {
    preparePageFetch(t.fetch, settings, settings.siteUrl + "/index.aspx", settings.runDirectory + kTimeWorkFile,
                     [&t, &settings, &ui](const DownloadEvent& e) { return onTimeDownloadEvent(t, settings, ui, e); });
}

void onDataTimeTick(TimeState& t, WindowOps& ui) {
    ui.setPeriod(Control::StartTimer, 0);
    ui.setCaption(Control::DataTimeLabel, Text(msg::kFetchingDataTime));
    addTask(t.fetch.downloader, t.fetch.task);
}

int32_t onTimeDownloadEvent(TimeState& t, const DownloadSettings& settings, WindowOps& ui, const DownloadEvent& e) {
    DownloadOutcome outcome;
    if (!followFetchEvent(t.fetch, ui, Control::DataTimeTimer, e, outcome)) return 0;
    const DataTimeResult result = finishDataTime(outcome, settings.runDirectory + kTimeWorkFile);
    if (t.fetch.stop) return 0;  // the program is ending: the window no longer listens
    if (result.ok) ui.setPosition(Control::DataTimeProgress, 100);
    ui.setCaption(Control::DataTimeLabel, result.line);
    return 0;
}

void onDataTimeProgressTick(TimeState& t, WindowOps& ui) {
    ui.setPosition(Control::DataTimeProgress, fetchProgress(t.fetch));
}

}  // namespace kestrane
