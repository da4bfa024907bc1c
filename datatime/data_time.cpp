#include "datatime/data_time.h"

#include "lookup/messages.h"
#include "lookup/page.h"
#include "platform/files.h"

namespace kestrane {

namespace {

constexpr std::string_view kTimeId = "LaTime1";
constexpr std::string_view kSpanEnd = "</span>";
constexpr int32_t kTextOffset = 9;  // the id's 7 bytes and the 2 that close the opening tag

Text workFile(const RunState& run) { return run.runDirectory + kTimeWorkFile; }

}  // namespace

void prepareTimeTask(TimeState& t, const RunState& run, WindowOps& ui) {
    if (run.proxyEnabled == 1) t.timeTask.proxy = run.proxyText();
    setPageDownload(
        t.timeTask, run.siteUrl + "/index.aspx", workFile(run), t.gate,
        [&t, &run, &ui](const DownloadEvent& e) { return onTimeDownloadEvent(t, run, ui, e.code, e.value); });
}

void onDataTimeTick(TimeState& t, WindowOps& ui) {
    ui.setPeriod(Control::StartTimer, 0);
    ui.setCaption(Control::DataTimeLabel, Text(msg::kFetchingDataTime));
    addTask(t.timeDownloader, t.timeTask);
}

Text dataTimeCaption(std::string_view page) {
    const int32_t b = findText(page, kTimeId, 1);
    if (b == -1) return Text(msg::kDataTimeFailure);
    const int32_t c = findText(page, kSpanEnd, b);
    Text time = textMid(page, static_cast<int64_t>(b) + kTextOffset, static_cast<int64_t>(c) - b - kTextOffset);
    // Every blank goes, the one between date and time too; a 0x20 that is the second byte of a two-byte
    // character stays with it.
    Text kept;
    kept.reserve(time.size());
    for (size_t i = 0; i < time.size(); ++i) {
        const auto c = static_cast<unsigned char>(time[i]);
        if (c >= 0x80 && i + 1 < time.size()) {
            kept.append(time, i, 2);
            ++i;
        } else if (c != ' ') {
            kept.push_back(time[i]);
        }
    }
    return concatText(msg::kDataTimePrefix, kept);
}

int32_t onTimeDownloadEvent(TimeState& t, const RunState& run, WindowOps& ui, int32_t event, int32_t value) {
    if (event == kEventStarted) {
        ui.setPeriod(Control::DataTimeTimer, 100);
        t.timeTotalBytes = value;
    } else if (event == kEventEnded) {
        ui.setPeriod(Control::DataTimeTimer, 0);
        const Text path = workFile(run);
        Text page;
        readPageText(path, page);
        if (t.stop) return 0;  // the program is ending: the window no longer listens
        const Text caption = dataTimeCaption(page);
        if (caption.starts_with(msg::kDataTimePrefix)) {
            ui.setPosition(Control::DataTimeProgress, 100);
            ui.setCaption(Control::DataTimeLabel, caption);
            deleteFile(path);
        } else {
            ui.setCaption(Control::DataTimeLabel, caption);  // the work file, if any, stays until the window closes
        }
    }
    return 0;
}

void onDataTimeProgressTick(TimeState& t, WindowOps& ui) {
    ui.setPosition(Control::DataTimeProgress, progressPercent(t.timeDownloader, t.timeTotalBytes));
}

}  // namespace kestrane
