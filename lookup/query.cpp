#include "lookup/query.h"

#include "lookup/messages.h"
#include "lookup/page.h"
#include "platform/converter.h"
#include "platform/files.h"

namespace kestrane {

namespace {

// "%e5%b7%9dE" is 川E, "%20" the blank after the plate, and the type is 小型汽车 (small car).
constexpr std::string_view kQueryPath = "/R_WeiFa.aspx?cbh=%e5%b7%9dE";
constexpr std::string_view kQueryTail = "%20&type=%e5%b0%8f%e5%9e%8b%e6%b1%bd%e8%bd%a6";

bool isAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

Text workFile(const RunState& run) { return run.runDirectory + kQueryWorkFile; }

void failQuery(QueryState& q, WindowOps& ui) {
    ui.setCaption(Control::StatusLabel,
                  concatText(msg::kNetworkFailureHead, ui.getText(Control::PlateEdit), msg::kNetworkFailureTail));
    ui.setDisabled(Control::QueryButton, 0);
    q.queryBusy = 0;
}

}  // namespace

Text queryUrl(std::string_view site, std::string_view plate) {
    std::string utf8;
    if (!convertStrict("GB18030", "UTF-8", plate, utf8)) utf8 = gbkToUtf8(plate);
    static constexpr char kHex[] = "0123456789abcdef";
    Text encoded;
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (isAsciiAlnum(c)) {
            encoded.push_back(ch);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 15];
        }
    }
    return concatText(site, kQueryPath, encoded, kQueryTail);
}

void startQuery(QueryState& q, const RunState& run, WindowOps& ui) {
    ui.setDisabled(Control::QueryButton, 1);
    q.queryBusy = 1;
    ui.setText(Control::PlateEdit, toUpperCase(ui.getText(Control::PlateEdit)));
    ui.listDeleteAll(Control::ResultList);
    ui.setPosition(Control::QueryProgress, 0);
    deleteFile(workFile(run));
    if (run.proxyEnabled == 1) q.queryTask.proxy = run.proxyText();

    const Text plate = ui.getText(Control::PlateEdit);
    TaskParam& t = q.queryTask;
    setPageDownload(t, queryUrl(run.siteUrl, plate), workFile(run), q.gate, [&q, &run, &ui](const DownloadEvent& e) {
        return onQueryDownloadEvent(q, run, ui, e.code, e.value);
    });
    ui.setCaption(Control::StatusLabel, concatText(msg::kPlatePrefix, plate, msg::kFetchingTail));

    // The end handling enables the button just before the slot is free again: a query started in that
    // moment is queued and starts once the slot is free, without holding up the window meanwhile.
    if (queueTask(q.queryDownloader, t)) return;
    failQuery(q, ui);
}

int32_t onQueryDownloadEvent(QueryState& q, const RunState& run, WindowOps& ui, int32_t event, int32_t value) {
    if (event == kEventStarted) {
        ui.setPeriod(Control::QueryTimer, 100);
        q.queryTotalBytes = value;
    } else if (event == kEventEnded) {
        ui.setPeriod(Control::QueryTimer, 0);
        const Text path = workFile(run);
        if (fileExists(path)) {
            ui.setPosition(Control::QueryProgress, 100);
            readPageText(path, q.pageText);
            parseViolationPage(q.pageText, ui, q.counters, &q.stop);
            deleteFile(path);
            ui.setDisabled(Control::QueryButton, 0);
            q.queryBusy = 0;
        } else {
            failQuery(q, ui);
        }
    }
    return 0;
}

void onQueryProgressTick(QueryState& q, WindowOps& ui) {
    ui.setPosition(Control::QueryProgress, progressPercent(q.queryDownloader, q.queryTotalBytes));
}

}  // namespace kestrane
