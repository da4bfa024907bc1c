/*
 * Wraps the download facility for one page fetch. The network options come first, then
 * preparePageFetch sets the task, followFetchEvent reacts to its events, fetchProgress feeds the
 * bar and stopPageFetch ends it.
 */
#include "program/page_fetch.h"

namespace kestrane {

void applyNetworkOptions(const NetworkOptions& options) {
    // The facility reads 0 retries as its default; "none" is a negative count there.
    setNetworkOptions(options.blockSize, options.retryWaitMs, options.retryCount == 0 ? -1 : options.retryCount);
}

void preparePageFetch(PageFetch& fetch, const DownloadSettings& settings, Text url, Text localPath,
                      std::function<int32_t(const DownloadEvent& event)> handler) {
    // Only a value of exactly 1 sets the proxy; otherwise the task's proxy is left as it was.
    if (settings.proxyEnabled == 1) fetch.task.proxy = settings.proxyText();
    setPageDownload(fetch.task, std::move(url), std::move(localPath), fetch.gate, std::move(handler));
}

bool followFetchEvent(PageFetch& fetch, WindowOps& ui, Control progressTimer, const DownloadEvent& event,
                      DownloadOutcome& outcome) {
    if (event.code == kEventResponseAccepted) {
        ui.setPeriod(progressTimer, 100);
        fetch.totalBytes = event.value;
    } else if (event.code == kEventTaskEnded) {
        ui.setPeriod(progressTimer, 0);
        // An end event without an outcome yields a default outcome.
        outcome = event.outcome ? *event.outcome : DownloadOutcome{};
        return true;
    }
    return false;
}

int32_t fetchProgress(const PageFetch& fetch) { return progressPercent(fetch.downloader, fetch.totalBytes); }

void stopPageFetch(PageFetch& fetch) {
    // The gate closes first, so no event reaches the handler once shutdown begins.
    fetch.gate->close();
    fetch.stop = true;
    fetch.downloader.cancel(0);
}

}  // namespace kestrane
