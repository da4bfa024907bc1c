// The download facility: fetches an http:// or https:// URL into a local file in the background, on a
// thread of its own, directly or through an HTTP proxy, with a start and an end event and a counter of
// received bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/text.h"

namespace kestrane {

// eventCallback(event, a, value, b, id). Event 3: the response was accepted and the file created,
// value = the announced length. Event 4: the task has ended (always, once, last), value = the
// announced length (0 without a header), or after a cancel the bytes received.
using DownloadEventCallback = std::function<int32_t(int32_t event, int32_t a, int32_t value, int32_t b, int32_t id)>;
using DownloadStatusCallback = std::function<void(int32_t status)>;

inline constexpr int32_t kEventStarted = 3;
inline constexpr int32_t kEventEnded = 4;
inline constexpr int32_t kOperationDownload = 4096;
// The longest body the facility takes: far above any page it is meant for. A response announcing more
// is refused before any file is made, and the task ends without one.
inline constexpr int64_t kMaxDownloadLength = int64_t{256} << 20;

// The settings of one transfer, in the facility's field order. addTask copies what it needs.
struct TaskParam {
    int32_t operation = 1;
    Text url;
    Text localPath;
    Text ftpUser = "anonymous";
    Text ftpPassword = KESTRANE_FTP_ANONYMOUS_PASSWORD;
    int32_t connectionCount = 1;
    int32_t speedLimit = 0;  // bytes/s, 0 = none
    int32_t connectTimeoutMs = 20000;
    int32_t sendTimeoutMs = 20000;
    int32_t receiveTimeoutMs = 20000;  // idle limit
    int32_t stopWaitMs = 1000;
    int32_t receiveChunkSize = 20480;
    int32_t sendChunkSize = 1024;
    DownloadStatusCallback statusCallback;
    DownloadEventCallback eventCallback;
    Text uploadAltName;
    int32_t ftpTransferType = 1;
    Text binaryExtensions = ".exe|.rar|.zip|.gif|.jpg|.mp3|.rm";
    Text proxy;    // host:port; empty = direct
    Text referer;  // empty = the URL before its last "/"
};

class EventGate;

// The settings every page download of the program shares: a plain download of url into localPath,
// 5 s to connect and to send, 10 s idle while receiving, reads of 20480 bytes, 1 s to stop. Events go
// to handler(event, value) through the gate, which keeps them away once it is closed.
void setPageDownload(TaskParam& task, Text url, Text localPath, std::shared_ptr<EventGate> gate,
                     std::function<int32_t(int32_t event, int32_t value)> handler);

struct TransferState;
struct DownloadSlot;

// One download slot: at most one transfer at a time. Destroying it cancels a running transfer and
// waits for it at most its stopWaitMs; the end event still follows.
class Download {
public:
    Download();
    ~Download();
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;

    // True while a task runs, up to the return of its end-event handler.
    bool busy() const;
    // Waits until the slot is free again, at most timeoutMs; true when it is.
    bool waitIdle(int32_t timeoutMs) const;
    // Cancels a running transfer and waits for its end at most timeoutMs; true when it ended.
    bool cancel(int32_t timeoutMs);

private:
    friend bool addTask(Download& d, const TaskParam& task);
    friend bool queueTask(Download& d, const TaskParam& task);
    friend int32_t doneLength(const Download& d);
    // The progress of a download as a bar position: the bytes received over the announced length, as a
    // whole percentage (rounded half away from zero).
    int32_t progressPercent(const Download& d, int32_t announced);
    std::shared_ptr<DownloadSlot> slot_;
};

// Global: the cap of each read, the wait between retries and their number; zero means 20480, 5000, 999.
bool setNetworkOptions(int32_t blockSize, int32_t retryWaitMs, int32_t retryCount);
// Starts the task at once; false, with no event, when the slot is busy or the URL has no "/" after its
// host.
bool addTask(Download& d, const TaskParam& task);
// Like addTask, but when the slot's task is already in its end-event handler, the task is kept and
// starts as soon as that handler has returned (true). False, with no event, when a transfer still runs
// or another task is already waiting. Never waits.
bool queueTask(Download& d, const TaskParam& task);
// Body bytes received by the running task (the final count inside its end-event handler); 0 when idle.
// Safe from any thread.
int32_t doneLength(const Download& d);
// The progress of a download as a bar position: the bytes received over the announced length, as a
// whole percentage (rounded half away from zero).
int32_t progressPercent(const Download& d, int32_t announced);

}  // namespace kestrane
