// The download facility: fetches an http:// or https:// URL into a local file in the background, on a
// thread of its own, directly or through an HTTP proxy, with a start and an end event and a counter of
// received bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/text.h"

namespace kestrane {

// How a download ended.
enum class DownloadResult {
    Complete,          // the whole announced body is in the file
    HttpStatus,        // the server (or the proxy) answered with a status other than 200
    NoLength,          // status 200 without a Content-Length: the facility needs one
    TooLarge,          // the announced length is above kMaxDownloadLength
    BadResume,         // a resumed request was answered with another range, total or length
    NotResolved,       // the host's (or the proxy's) name could not be resolved
    Refused,           // no connection could be made (refused, unreachable)
    ConnectTimeout,    // no connection within connectTimeoutMs
    SendTimeout,       // not given by this facility (see sendTimeoutMs)
    IdleTimeout,       // nothing arrived for receiveTimeoutMs
    ProxyFailed,       // the proxy could not be reached, or refused the request
    BodyCut,           // the body broke off and the retries did not bring the rest
    TooManyRedirects,  // more redirects than the facility follows
    WriteFailed,       // the file could not be created or written in full (a full disk)
    Cancelled,         // cancelled by the program
    Other,             // any other failure of the transfer
};

// The value a download ends with: carried by its end event. After retries it is the cause of the last
// attempt.
struct DownloadOutcome {
    DownloadResult result = DownloadResult::Other;
    int32_t httpStatus = 0;  // the status of the last response (or of the proxy's answer to CONNECT)
    int64_t bytes = 0;       // body bytes in the file, 0 when it was removed (the bytes received, after a cancel)
    // What the cause concerns: "host:port" of the site (or of the proxy, when it is the proxy that failed)
    // for NotResolved, Refused, ConnectTimeout and ProxyFailed; "proxy host:port" for a server error
    // answered through a proxy (it may be the proxy's own); the system's message for WriteFailed; the
    // transfer library's message for Other.
    std::string detail;
    bool ok() const { return result == DownloadResult::Complete; }
};

// One event of a task. kEventResponseAccepted: the response was accepted and the file created, value =
// the announced length. kEventTaskEnded: the task has ended (always, once, last), value = the announced
// length (0 without a header), or after a cancel the bytes received; outcome says how it ended (only on
// kEventTaskEnded).
struct DownloadEvent {
    int32_t code = 0;
    int32_t value = 0;
    int32_t taskId = 0;
    const DownloadOutcome* outcome = nullptr;
};
using DownloadEventCallback = std::function<int32_t(const DownloadEvent& event)>;

inline constexpr int32_t kEventResponseAccepted = 3;
inline constexpr int32_t kEventTaskEnded = 4;
inline constexpr int32_t kOperationDownload = 4096;
// The longest body the facility takes: far above any page it is meant for. A response announcing more
// is refused before any file is made, and the task ends without one.
inline constexpr int64_t kMaxDownloadLength = int64_t{256} << 20;

// The settings of one transfer. addTask copies what it needs.
struct TaskParam {
    int32_t operation = 1;  // kOperationDownload for a download (the only operation there is)
    Text url;
    Text localPath;
    int32_t connectTimeoutMs = 20000;  // name lookup and connection
    // Taken and not used: libcurl writes the request as it completes the connection, within the connect
    // limit; a request that stops going out ends at the idle limit.
    int32_t sendTimeoutMs = 20000;
    int32_t receiveTimeoutMs = 20000;  // idle limit while receiving
    int32_t stopWaitMs = 1000;         // how long a cancel waits for the task to end
    int32_t receiveChunkSize = 20480;  // the most read at once (with the global block size)
    DownloadEventCallback eventCallback;
    Text proxy;    // host:port; empty = direct
    Text referer;  // empty = the URL before its last "/"
};

class EventGate;

// The settings every page download of the program shares: a plain download of url into localPath,
// 5 s to connect, 10 s idle while receiving, reads of 20480 bytes, 1 s to stop. Events go to handler
// through the gate, which keeps them away once it is closed.
void setPageDownload(TaskParam& task, Text url, Text localPath, std::shared_ptr<EventGate> gate,
                     std::function<int32_t(const DownloadEvent& event)> handler);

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
    std::shared_ptr<DownloadSlot> slot_;
};

// Global: the cap of each read, the wait between retries and their number; zero means 20480, 5000, 999
// (a negative number of retries: none).
bool setNetworkOptions(int32_t blockSize, int32_t retryWaitMs, int32_t retryCount);
// Loads libcurl (and the libraries it needs) and initialises it, as the first task otherwise does on
// the thread that adds it. Meant for a thread of its own early in a run; a task added meanwhile waits
// for it to end. Safe from any thread, any number of times.
void preloadDownloads();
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
