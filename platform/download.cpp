#include "platform/download.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/event_gate.h"

#ifndef _WIN32
#include <csignal>
#endif
#ifdef KESTRANE_CURL_LIBRARY
#include <dlfcn.h>
#endif

namespace kestrane {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::atomic<int32_t> gBlockSize{20480};
std::atomic<int32_t> gRetryWaitMs{5000};
std::atomic<int32_t> gRetryCount{999};
std::atomic<int32_t> gNextTaskId{1};

constexpr long kMaxRedirects = 10;
constexpr int kPollMs = 50;

// libcurl's functions. Where the system loads libraries by name, libcurl (and the long chain of
// libraries it brings) is loaded on the first download, so that a run that downloads nothing, or not
// yet, does not pay for it at start.
#define KESTRANE_CURL_FUNCTIONS(X)                                                                          \
    X(easy_cleanup)                                                                                         \
    X(easy_getinfo)                                                                                         \
    X(easy_init)                                                                                            \
    X(easy_setopt)                                                                                          \
    X(global_init)                                                                                          \
    X(multi_add_handle)                                                                                     \
    X(multi_cleanup) X(multi_info_read) X(multi_init) X(multi_perform) X(multi_poll) X(multi_remove_handle) \
        X(multi_wakeup)

struct CurlApi {
    bool loaded = false;
#define KESTRANE_CURL_MEMBER(name) decltype(&curl_##name) name = nullptr;
    KESTRANE_CURL_FUNCTIONS(KESTRANE_CURL_MEMBER)
#undef KESTRANE_CURL_MEMBER
};

const CurlApi& curl() {
    static const CurlApi api = [] {
        CurlApi a;
#ifdef KESTRANE_CURL_LIBRARY
        void* lib = dlopen(KESTRANE_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!lib) return a;
        a.loaded = true;
#define KESTRANE_CURL_LOAD(name)                                                  \
    a.name = reinterpret_cast<decltype(&curl_##name)>(dlsym(lib, "curl_" #name)); \
    a.loaded = a.loaded && a.name != nullptr;
        KESTRANE_CURL_FUNCTIONS(KESTRANE_CURL_LOAD)
#undef KESTRANE_CURL_LOAD
#else
#define KESTRANE_CURL_LINK(name) a.name = &curl_##name;
        KESTRANE_CURL_FUNCTIONS(KESTRANE_CURL_LINK)
#undef KESTRANE_CURL_LINK
        a.loaded = true;
#endif
        return a;
    }();
    return api;
}

// False when libcurl cannot be had: every task then ends at once, with no file.
bool globalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!curl().loaded) return;
        curl().global_init(CURL_GLOBAL_DEFAULT);
#ifndef _WIN32
        std::signal(SIGPIPE, SIG_IGN);  // transfers run with CURLOPT_NOSIGNAL
#endif
    });
    return curl().loaded;
}

int32_t clampToInt32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<int32_t>::max()));
}

bool seekTo(std::FILE* f, int64_t pos) {
#ifdef _WIN32
    return _fseeki64(f, pos, SEEK_SET) == 0;
#else
    return fseeko(f, static_cast<off_t>(pos), SEEK_SET) == 0;
#endif
}

// Errors after which another try may succeed: the name lookup, the connection, sending, receiving,
// and time-outs.
bool isTransient(CURLcode c) {
    switch (c) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

struct ContentRange {
    int64_t first = -1;
    int64_t total = -1;
};

// "Content-Range: bytes 100-199/200"
std::optional<ContentRange> parseContentRange(std::string_view line) {
    constexpr std::string_view kName = "content-range:";
    if (line.size() < kName.size()) return std::nullopt;
    for (size_t i = 0; i < kName.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return std::nullopt;
    }
    ContentRange r;
    long long first = -1, last = -1, total = -1;
    const std::string value(line.substr(kName.size()));
    if (std::sscanf(value.c_str(), " bytes %lld-%lld/%lld", &first, &last, &total) != 3) return ContentRange{};
    r.first = first;
    r.total = total;
    return r;
}

}  // namespace

struct TransferState {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> ending{false};  // the end event is being handled
    std::atomic<int64_t> done{0};
    int32_t stopWaitMs = 1000;
    std::mutex mutex;
    std::condition_variable wake;  // for a retry wait that a cancel must cut short
    CURLM* multi = nullptr;        // while a request runs, for a wake-up from another thread

    void cancel() {
        std::lock_guard lock(mutex);
        cancelled = true;
        if (multi) curl().multi_wakeup(multi);
        wake.notify_all();
    }
};

struct DownloadSlot {
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    std::shared_ptr<TransferState> current;
    std::optional<TaskParam> next;  // queued while the current task's end handling runs
};

namespace {

// Starts task in the free slot (its mutex held): false when no thread could be had.
bool startLocked(const std::shared_ptr<DownloadSlot>& slot, const TaskParam& task);

// One task, run on its own thread. It owns everything it uses, so that a Download destroyed before
// the task ends leaves nothing dangling.
class Worker {
public:
    Worker(TaskParam task, std::shared_ptr<TransferState> state, std::shared_ptr<DownloadSlot> slot, int32_t id)
        : task_(std::move(task)), state_(std::move(state)), slot_(std::move(slot)), id_(id) {}

    void run();

private:
    enum class Outcome { Complete, Transient, Fatal, Cancelled };

    Outcome attempt(int32_t blockSize);
    bool onHeaderBlockEnd(CURL* e);
    bool createFile(int64_t length);
    static size_t onHeader(char* data, size_t size, size_t n, void* self);
    static size_t onBody(char* data, size_t size, size_t n, void* self);
    void raise(int32_t event, int64_t value, const DownloadOutcome* outcome = nullptr);

    TaskParam task_;
    std::shared_ptr<TransferState> state_;
    std::shared_ptr<DownloadSlot> slot_;
    int32_t id_;

    std::FILE* file_ = nullptr;
    bool fileCreated_ = false;
    int64_t announced_ = 0;
    int64_t writePos_ = 0;
    int64_t filePos_ = 0;  // where the next write lands without a seek (a seek flushes the buffer)

    // Per request.
    CURL* easy_ = nullptr;
    bool accepted_ = false;
    bool refused_ = false;
    bool writeFailed_ = false;
    int64_t rangeStart_ = -1;  // the offset asked for with Range, or -1
    std::optional<ContentRange> contentRange_;
    Clock::time_point lastActivity_;
};

void Worker::raise(int32_t event, int64_t value, const DownloadOutcome* outcome) {
    if (task_.eventCallback) task_.eventCallback(DownloadEvent{event, clampToInt32(value), id_, outcome});
}

bool Worker::createFile(int64_t length) {
    // The program deletes the destination before each task; one that is there anyway is replaced.
    file_ = std::fopen(task_.localPath.c_str(), "wb+");
    if (!file_) return false;
    std::error_code ec;
    std::filesystem::resize_file(task_.localPath, static_cast<uintmax_t>(length), ec);
    if (ec) {
        std::fclose(file_);
        file_ = nullptr;
        std::filesystem::remove(task_.localPath, ec);
        return false;
    }
    fileCreated_ = true;
    announced_ = length;
    return true;
}

// Decides on a response once its headers are complete: true accepts it, false refuses it.
bool Worker::onHeaderBlockEnd(CURL* e) {
    long code = 0;
    curl().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return true;   // an interim response; the real one follows
    if (code == 301 || code == 302) return true;  // followed by libcurl
    curl_off_t length = -1;
    curl().easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);

    if (!fileCreated_) {
        if ((code != 200 && code != 206) || length < 0 || length > kMaxDownloadLength) return false;
        if (!createFile(length)) return false;
        writePos_ = 0;
        accepted_ = true;
        raise(kEventStarted, announced_);
        return true;
    }
    // A resumed request: the rest of the body at the asked offset, or the whole body again.
    if (code == 206 && contentRange_ && contentRange_->first == rangeStart_ && contentRange_->total == announced_ &&
        length == announced_ - rangeStart_) {
        writePos_ = rangeStart_;
        accepted_ = true;
        return true;
    }
    if (code == 200 && length == announced_) {
        writePos_ = 0;
        state_->done = 0;
        accepted_ = true;
        return true;
    }
    return false;
}

size_t Worker::onHeader(char* data, size_t size, size_t n, void* self) {
    auto* w = static_cast<Worker*>(self);
    const std::string_view line(data, size * n);
    w->lastActivity_ = Clock::now();
    if (line.starts_with("HTTP/")) {
        w->contentRange_.reset();
    } else if (line == "\r\n" || line == "\n") {
        if (!w->onHeaderBlockEnd(w->easy_)) {
            w->refused_ = true;
            return 0;
        }
    } else if (auto r = parseContentRange(line)) {
        w->contentRange_ = r;
    }
    return size * n;
}

size_t Worker::onBody(char* data, size_t size, size_t n, void* self) {
    auto* w = static_cast<Worker*>(self);
    const size_t bytes = size * n;
    w->lastActivity_ = Clock::now();
    if (!w->accepted_) {  // a body of a response that was not accepted
        w->refused_ = true;
        return 0;
    }
    if (bytes == 0) return 0;
    const auto room = static_cast<size_t>(std::max<int64_t>(w->announced_ - w->writePos_, 0));
    const size_t take = std::min(bytes, room);
    if (take > 0 && ((w->filePos_ != w->writePos_ && !seekTo(w->file_, w->writePos_)) ||
                     std::fwrite(data, 1, take, w->file_) != take)) {
        w->writeFailed_ = true;
        w->filePos_ = -1;
        return 0;
    }
    w->writePos_ += static_cast<int64_t>(take);
    w->filePos_ = w->writePos_;
    w->state_->done = w->writePos_;
    return take == bytes ? bytes : 0;
}

Worker::Outcome Worker::attempt(int32_t blockSize) {
    if (!globalInit()) return Outcome::Fatal;
    accepted_ = refused_ = false;
    contentRange_.reset();
    rangeStart_ = -1;

    CURL* e = curl().easy_init();
    CURLM* m = curl().multi_init();
    if (!e || !m) {
        if (e) curl().easy_cleanup(e);
        if (m) curl().multi_cleanup(m);
        return Outcome::Fatal;
    }
    easy_ = e;
    const std::string proxy = task_.proxy.empty() ? std::string() : "http://" + task_.proxy;
    std::string referer = task_.referer;
    if (referer.empty()) referer = task_.url.substr(0, task_.url.rfind('/'));
    const std::string range = fileCreated_ ? std::to_string(writePos_) + "-" : std::string();

    curl().easy_setopt(e, CURLOPT_URL, task_.url.c_str());
    curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl().easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    // Only the task's own proxy: never one from the environment (an empty text turns that off).
    curl().easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl().easy_setopt(e, CURLOPT_NOPROXY, "");
    curl().easy_setopt(e, CURLOPT_REFERER, referer.c_str());
    curl().easy_setopt(e, CURLOPT_USERAGENT, "Kestrane/1.0");
    curl().easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(std::max(blockSize, 1024)));
    if (task_.connectTimeoutMs > 0) {
        curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(task_.connectTimeoutMs));
    }
    if (!range.empty()) {
        curl().easy_setopt(e, CURLOPT_RANGE, range.c_str());
        rangeStart_ = writePos_;
    }
    curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Worker::onHeader);
    curl().easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Worker::onBody);
    curl().easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl().multi_add_handle(m, e);
    {
        std::lock_guard lock(state_->mutex);
        state_->multi = m;
    }

    // The multi interface, driven here, gives precise send and idle limits: libcurl has no send
    // time-out and its low-speed limit is no idle timer.
    bool timedOut = false;
    bool cancelled = false;
    std::optional<Clock::time_point> connectedAt;
    std::optional<Clock::time_point> sentAt;
    lastActivity_ = Clock::now();
    for (;;) {
        if (state_->cancelled) {
            cancelled = true;
            break;
        }
        int running = 0;
        curl().multi_perform(m, &running);
        if (!running) break;
        const auto now = Clock::now();
        curl_off_t connectTime = 0;
        curl().easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connectTime);
        if (connectTime > 0 && !connectedAt) connectedAt = now;
        if (connectedAt) {
            long requestSize = 0;
            curl().easy_getinfo(e, CURLINFO_REQUEST_SIZE, &requestSize);
            if (requestSize > 0 && !sentAt) sentAt = now;
            if (!sentAt) {
                timedOut = task_.sendTimeoutMs > 0 && now - *connectedAt > milliseconds(task_.sendTimeoutMs);
            } else {
                const auto idleSince = std::max(*sentAt, lastActivity_);
                timedOut = task_.receiveTimeoutMs > 0 && now - idleSince > milliseconds(task_.receiveTimeoutMs);
            }
            if (timedOut) break;
        }
        curl().multi_poll(m, nullptr, 0, kPollMs, nullptr);
    }

    CURLcode result = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl().multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->multi = nullptr;
    }
    curl().multi_remove_handle(m, e);
    curl().easy_cleanup(e);
    curl().multi_cleanup(m);
    easy_ = nullptr;

    if (cancelled) return Outcome::Cancelled;
    if (timedOut) return Outcome::Transient;
    if (refused_ || writeFailed_) return Outcome::Fatal;
    if (result == CURLE_OK) {
        if (accepted_ && writePos_ == announced_) return Outcome::Complete;
        return accepted_ ? Outcome::Transient : Outcome::Fatal;
    }
    return isTransient(result) ? Outcome::Transient : Outcome::Fatal;
}

void Worker::run() {
    const int32_t retries = gRetryCount;
    const int32_t retryWaitMs = gRetryWaitMs;
    const int32_t blockSize = std::min(gBlockSize.load(), std::max(task_.receiveChunkSize, 1024));
    Outcome outcome = Outcome::Fatal;
    for (int32_t tries = 0;; ++tries) {
        outcome = attempt(blockSize);
        if (outcome != Outcome::Transient || tries >= retries) break;
        std::unique_lock lock(state_->mutex);
        if (state_->wake.wait_for(lock, milliseconds(retryWaitMs), [&] { return state_->cancelled.load(); })) {
            outcome = Outcome::Cancelled;
            break;
        }
    }
    if (file_) {
        // What is still buffered goes to disk now: a disk that is full shows here at the latest.
        const bool flushed = std::fflush(file_) == 0;
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        if (!flushed || !closed) writeFailed_ = true;
    }
    if (writeFailed_ && fileCreated_) {
        // A file that could not be written in full is no page: it goes, and the task ends without one.
        std::error_code ec;
        std::filesystem::remove(task_.localPath, ec);
        if (outcome == Outcome::Complete) outcome = Outcome::Fatal;
    }
    state_->ending = true;
    DownloadOutcome ended;
    ended.bytes = writePos_;
    switch (outcome) {
        case Outcome::Complete:
            ended.result = DownloadResult::Complete;
            break;
        case Outcome::Cancelled:
            ended.result = DownloadResult::Cancelled;
            break;
        default:
            ended.result = writeFailed_ ? DownloadResult::WriteFailed : DownloadResult::Other;
            break;
    }
    raise(kEventEnded, outcome == Outcome::Cancelled ? writePos_ : announced_, &ended);
    // Free only now, after the end-event handler has returned; a task queued meanwhile takes the slot
    // at once.
    std::unique_lock lock(slot_->mutex);
    if (slot_->current == state_) {
        slot_->current.reset();
        if (slot_->next) {
            TaskParam next = std::move(*slot_->next);
            slot_->next.reset();
            startLocked(slot_, next);
        }
    }
    slot_->idle.notify_all();
}

}  // namespace

Download::Download() : slot_(std::make_shared<DownloadSlot>()) {}

Download::~Download() {
    int32_t wait = 0;
    {
        std::lock_guard lock(slot_->mutex);
        if (slot_->current) wait = slot_->current->stopWaitMs;
    }
    cancel(wait);
}

bool Download::busy() const {
    std::lock_guard lock(slot_->mutex);
    return slot_->current != nullptr;
}

bool Download::waitIdle(int32_t timeoutMs) const {
    std::unique_lock lock(slot_->mutex);
    return slot_->idle.wait_for(lock, milliseconds(std::max(timeoutMs, 0)), [&] { return !slot_->current; });
}

bool Download::cancel(int32_t timeoutMs) {
    std::shared_ptr<TransferState> running;
    {
        std::lock_guard lock(slot_->mutex);
        slot_->next.reset();
        running = slot_->current;
    }
    if (!running) return true;
    running->cancel();
    return waitIdle(timeoutMs);
}

bool setNetworkOptions(int32_t blockSize, int32_t retryWaitMs, int32_t retryCount) {
    gBlockSize = blockSize > 0 ? blockSize : 20480;
    gRetryWaitMs = retryWaitMs > 0 ? retryWaitMs : 5000;
    gRetryCount = retryCount > 0 ? retryCount : 999;
    return true;
}

namespace {

bool startLocked(const std::shared_ptr<DownloadSlot>& slot, const TaskParam& task) {
    auto state = std::make_shared<TransferState>();
    state->stopWaitMs = task.stopWaitMs;
    slot->current = state;
    try {
        std::thread([worker = Worker(task, state, slot, gNextTaskId++)]() mutable { worker.run(); }).detach();
    } catch (const std::system_error&) {
        slot->current.reset();
        return false;
    }
    return true;
}

// The URL needs a "/" after its host.
bool hasPath(const Text& url) {
    const auto scheme = url.find("://");
    const size_t hostStart = scheme == Text::npos ? 0 : scheme + 3;
    return url.find('/', hostStart) != Text::npos;
}

}  // namespace

bool addTask(Download& d, const TaskParam& task) {
    if (!hasPath(task.url)) return false;
    globalInit();
    std::lock_guard lock(d.slot_->mutex);
    if (d.slot_->current) return false;
    return startLocked(d.slot_, task);
}

bool queueTask(Download& d, const TaskParam& task) {
    if (!hasPath(task.url)) return false;
    globalInit();
    std::lock_guard lock(d.slot_->mutex);
    if (!d.slot_->current) return startLocked(d.slot_, task);
    if (!d.slot_->current->ending || d.slot_->next) return false;
    d.slot_->next = task;
    return true;
}

int32_t doneLength(const Download& d) {
    std::lock_guard lock(d.slot_->mutex);
    return d.slot_->current ? clampToInt32(d.slot_->current->done) : 0;
}

void setPageDownload(TaskParam& task, Text url, Text localPath, std::shared_ptr<EventGate> gate,
                     std::function<int32_t(const DownloadEvent& event)> handler) {
    task.operation = kOperationDownload;
    task.url = std::move(url);
    task.stopWaitMs = 1000;
    task.localPath = std::move(localPath);
    task.connectTimeoutMs = 5000;
    task.sendTimeoutMs = 5000;
    task.receiveTimeoutMs = 10000;
    task.receiveChunkSize = 20480;
    task.eventCallback = [gate = std::move(gate), handler = std::move(handler)](const DownloadEvent& event) {
        return gate->pass([&] { return handler(event); }, 0);
    };
}

int32_t progressPercent(const Download& d, int32_t announced) {
    const double done = doneLength(d);
    return truncateToInteger(roundNumber(done / static_cast<double>(announced) * 100, 0));
}

}  // namespace kestrane
