// One page fetched in the background into a work file: the piece the query and the data-time fetch
// share. The download facility runs the transfer; its events pass a gate that shutdown closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/download.h"
#include "platform/event_gate.h"
#include "program/download_settings.h"
#include "program/window_ops.h"

namespace kestrane {

struct PageFetch {
    std::shared_ptr<EventGate> gate = std::make_shared<EventGate>();  // closed at shutdown
    TaskParam task;
    Download downloader;
    std::atomic<int32_t> totalBytes{0};  // the announced length, from the start event
    std::atomic<bool> stop{false};       // set at shutdown: a running scrape stops at its next record
};

// The program's network options: reads of 20480 bytes, and three retries 5 s apart. The command line
// may ask for others.
struct NetworkOptions {
    int32_t blockSize = 20480;
    int32_t retryWaitMs = 5000;
    int32_t retryCount = 3;
};
void applyNetworkOptions(const NetworkOptions& options = {});

// Sets the fetch's task: url into localPath, through the run's proxy when one is enabled; its events go
// to handler while the gate is open.
void preparePageFetch(PageFetch& fetch, const DownloadSettings& settings, Text url, Text localPath,
                      std::function<int32_t(const DownloadEvent& event)> handler);
// Follows a fetch's events in the window: its progress timer runs (every 100 ms) from the start event,
// which also gives the announced length, to the end event. True on the end event, with its outcome.
bool followFetchEvent(PageFetch& fetch, WindowOps& ui, Control progressTimer, const DownloadEvent& event,
                      DownloadOutcome& outcome);
// The download's progress as a bar position (a whole percentage of the announced length).
int32_t fetchProgress(const PageFetch& fetch);
// Stops the fetch for good: no event passes any more, a running scrape is asked to stop, the transfer
// is cancelled (without waiting).
void stopPageFetch(PageFetch& fetch);

}  // namespace kestrane
