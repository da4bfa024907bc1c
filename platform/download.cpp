#include "platform/download.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/event_gate.h"
#include "platform/files.h"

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
constexpr int kDefaultProxyPort = 1080;  // libcurl's, for a proxy named without a port

// libcurl's functions. Where the system loads libraries by name, libcurl (and the long chain of
// libraries it brings) is loaded on the first download, so that a run that downloads nothing, or not
// yet, does not pay for it at start.
// clang-format off
#define KESTRANE_CURL_FUNCTIONS(X) \
    X(easy_cleanup)                \
    X(easy_getinfo)                \
    X(easy_init)                   \
    X(easy_setopt)                 \
    X(easy_strerror)               \
    X(global_init)                 \
    X(multi_add_handle)            \
    X(multi_cleanup)               \
    X(multi_info_read)             \
    X(multi_init)                  \
    X(multi_perform)               \
    X(multi_poll)                  \
    X(multi_remove_handle)         \
    X(multi_wakeup)
// clang-format on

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

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    }
    return true;
}

struct ContentRange {
    int64_t first = -1;
    int64_t total = -1;
};

// "Content-Range: bytes 100-199/200"
std::optional<ContentRange> parseContentRange(std::string_view line) {
    constexpr std::string_view kName = "content-range:";
    if (!startsWithNoCase(line, kName)) return std::nullopt;
    ContentRange r;
    long long first = -1, last = -1, total = -1;
    const std::string value(line.substr(kName.size()));
    if (std::sscanf(value.c_str(), " bytes %lld-%lld/%lld", &first, &last, &total) != 3) return ContentRange{};
    r.first = first;
    r.total = total;
    return r;
}

// "host:port" of a URL or of a proxy's "host[:port]": without any scheme, user or path, and with
// defaultPort where it names none.
std::string hostPort(std::string_view address, int defaultPort) {
    if (const auto scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
    address = address.substr(0, address.find_first_of("/?#"));
    if (const auto at = address.rfind('@'); at != std::string_view::npos) address.remove_prefix(at + 1);
    const auto colon = address.rfind(':');
    const auto bracket = address.rfind(']');  // an IPv6 address: "[::1]:8080"
    std::string out(address);
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
        out += ':';
        out += std::to_string(defaultPort);
    }
    return out;
}

// Whether more than limitMs (when there is a limit) have passed.
bool passed(Clock::duration elapsed, int32_t limitMs) { return limitMs > 0 && elapsed > milliseconds(limitMs); }

std::string systemMessage(int error) { return std::generic_category().message(error); }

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
    // What follows an attempt: the task is done (complete, or failed for good), or another try may help.
    enum class Next { Done, Retry };
    // Why the multi loop stopped: the transfer ended, the task was cancelled, or the idle limit passed.
    enum class Halt { Running, Ended, Cancelled, IdleLimit };
    // When the request got its connection, for the idle limit.
    struct Milestones {
        std::optional<Clock::time_point> connected;
    };

    void attemptAll();
    Next attempt(int32_t blockSize);
    void configureRequest(CURL* e);
    void configureTransfer(CURL* e, int32_t blockSize);
    Next transfer(CURLM* m, CURL* e);
    void publishMulti(CURLM* m);
    Halt drive(CURLM* m, CURL* e);
    Halt checkLimits(CURL* e, Milestones& at) const;
    Next judge(CURL* e, Halt halt, CURLcode result);
    Next judgeRefusal(CURL* e);
    Next judgeError(CURL* e, CURLcode result);
    Next conclude(DownloadResult result, Next next, std::string detail = {});
    std::string urlHostPort(CURL* e) const;
    std::string proxyHostPort() const { return hostPort(task_.proxy, kDefaultProxyPort); }
    bool viaProxy() const { return !task_.proxy.empty(); }

    std::optional<DownloadResult> onHeaderBlockEnd(CURL* e);
    std::optional<DownloadResult> acceptFirst(int64_t length);
    std::optional<DownloadResult> acceptResumed(long code, int64_t length);
    bool createFile(int64_t length);
    void noteWriteError(std::string message);
    void closeFile();
    DownloadOutcome endOutcome() const;
    void freeSlot();
    static size_t onHeader(char* data, size_t size, size_t n, void* self);
    static size_t onBody(char* data, size_t size, size_t n, void* self);
    void raise(int32_t event, int64_t value, const DownloadOutcome* outcome = nullptr);

    TaskParam task_;
    std::shared_ptr<TransferState> state_;
    std::shared_ptr<DownloadSlot> slot_;
    int32_t id_;

    std::FILE* file_ = nullptr;
    bool fileCreated_ = false;
    bool fileRemoved_ = false;
    bool writeFailed_ = false;
    std::string writeError_;  // the system's word on the first failed write
    int64_t announced_ = 0;
    int64_t writePos_ = 0;
    int64_t filePos_ = 0;      // where the next write lands without a seek (a seek flushes the buffer)
    DownloadOutcome outcome_;  // how the last attempt ended

    // Per request.
    CURL* easy_ = nullptr;
    bool accepted_ = false;
    std::optional<DownloadResult> refusal_;  // why the response was refused on its headers
    int64_t rangeStart_ = -1;                // the offset asked for with Range, or -1
    std::optional<ContentRange> contentRange_;
    Clock::time_point lastActivity_;
    std::string proxyUrl_;  // the texts libcurl reads while the request runs
    std::string referer_;
    std::string range_;
    char errorText_[CURL_ERROR_SIZE] = {};
};

void Worker::raise(int32_t event, int64_t value, const DownloadOutcome* outcome) {
    if (task_.eventCallback) task_.eventCallback(DownloadEvent{event, clampToInt32(value), id_, outcome});
}

void Worker::noteWriteError(std::string message) {
    if (!writeFailed_) writeError_ = std::move(message);
    writeFailed_ = true;
}

bool Worker::createFile(int64_t length) {
    // The program deletes the destination before each task; one that is there anyway is replaced.
    file_ = openFile(task_.localPath, "wb+");
    if (!file_) {
        noteWriteError(systemMessage(errno));
        return false;
    }
    std::error_code ec;
    std::filesystem::resize_file(filePath(task_.localPath), static_cast<uintmax_t>(length), ec);
    if (ec) {
        noteWriteError(ec.message());
        std::fclose(file_);
        file_ = nullptr;
        std::filesystem::remove(filePath(task_.localPath), ec);
        return false;
    }
    fileCreated_ = true;
    announced_ = length;
    return true;
}

// Decides on a response once its headers are complete: nothing accepts it (or lets it pass), a result
// refuses it and says why.
std::optional<DownloadResult> Worker::onHeaderBlockEnd(CURL* e) {
    long code = 0;
    curl().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return std::nullopt;   // an interim response; the real one follows
    if (code == 301 || code == 302) return std::nullopt;  // followed by libcurl
    if (code != 200 && code != 206) return DownloadResult::HttpStatus;
    curl_off_t length = -1;
    curl().easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return fileCreated_ ? acceptResumed(code, length) : acceptFirst(length);
}

std::optional<DownloadResult> Worker::acceptFirst(int64_t length) {
    if (length < 0) return DownloadResult::NoLength;
    if (length > kMaxDownloadLength) return DownloadResult::TooLarge;
    if (!createFile(length)) return DownloadResult::WriteFailed;
    writePos_ = 0;
    accepted_ = true;
    raise(kEventResponseAccepted, announced_);
    return std::nullopt;
}

// A resumed request: the rest of the body at the asked offset, or the whole body again.
std::optional<DownloadResult> Worker::acceptResumed(long code, int64_t length) {
    if (code == 206 && contentRange_ && contentRange_->first == rangeStart_ && contentRange_->total == announced_ &&
        length == announced_ - rangeStart_) {
        writePos_ = rangeStart_;
    } else if (code == 200 && length == announced_) {
        writePos_ = 0;
        state_->done = 0;
    } else {
        return DownloadResult::BadResume;
    }
    accepted_ = true;
    return std::nullopt;
}

size_t Worker::onHeader(char* data, size_t size, size_t n, void* self) {
    auto* w = static_cast<Worker*>(self);
    const std::string_view line(data, size * n);
    w->lastActivity_ = Clock::now();
    if (line.starts_with("HTTP/")) {
        w->contentRange_.reset();
    } else if (line == "\r\n" || line == "\n") {
        w->refusal_ = w->onHeaderBlockEnd(w->easy_);
        if (w->refusal_) return 0;
    } else if (auto r = parseContentRange(line)) {
        w->contentRange_ = r;
    }
    return size * n;
}

size_t Worker::onBody(char* data, size_t size, size_t n, void* self) {
    auto* w = static_cast<Worker*>(self);
    const size_t bytes = size * n;
    w->lastActivity_ = Clock::now();
    if (!w->accepted_) {  // the body of a status answer libcurl did not follow (a 302 without a Location)
        w->refusal_ = DownloadResult::HttpStatus;
        return 0;
    }
    if (bytes == 0) return 0;
    const auto room = static_cast<size_t>(std::max<int64_t>(w->announced_ - w->writePos_, 0));
    const size_t take = std::min(bytes, room);
    if (take > 0 && ((w->filePos_ != w->writePos_ && !seekTo(w->file_, w->writePos_)) ||
                     std::fwrite(data, 1, take, w->file_) != take)) {
        w->noteWriteError(systemMessage(errno));
        w->filePos_ = -1;
        return 0;
    }
    w->writePos_ += static_cast<int64_t>(take);
    w->filePos_ = w->writePos_;
    w->state_->done = w->writePos_;
    return take == bytes ? bytes : 0;
}

// The request: the URL and its redirects, the proxy, the referer, and the range to resume from.
void Worker::configureRequest(CURL* e) {
    proxyUrl_ = task_.proxy.empty() ? std::string() : "http://" + task_.proxy;
    referer_ = task_.referer.empty() ? task_.url.substr(0, task_.url.rfind('/')) : task_.referer;
    range_ = fileCreated_ ? std::to_string(writePos_) + "-" : std::string();
    curl().easy_setopt(e, CURLOPT_URL, task_.url.c_str());
    curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl().easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Only the task's own proxy: never one from the environment (an empty text turns that off).
    curl().easy_setopt(e, CURLOPT_PROXY, proxyUrl_.c_str());
    curl().easy_setopt(e, CURLOPT_NOPROXY, "");
    curl().easy_setopt(e, CURLOPT_REFERER, referer_.c_str());
    curl().easy_setopt(e, CURLOPT_USERAGENT, "Kestrane/1.0");
    if (!range_.empty()) {
        curl().easy_setopt(e, CURLOPT_RANGE, range_.c_str());
        rangeStart_ = writePos_;
    }
}

// How the transfer runs: here, without signals, into the callbacks, within libcurl's connect limit.
void Worker::configureTransfer(CURL* e, int32_t blockSize) {
    curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    curl().easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(std::max(blockSize, 1024)));
    if (task_.connectTimeoutMs > 0) {
        curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(task_.connectTimeoutMs));
    }
    // The headers of a proxy's answer to CONNECT are no response of the site's.
    curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Worker::onHeader);
    curl().easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Worker::onBody);
    curl().easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl().easy_setopt(e, CURLOPT_ERRORBUFFER, errorText_);
}

// Makes the running request reachable for a cancel from another thread (nullptr: no longer).
void Worker::publishMulti(CURLM* m) {
    std::lock_guard lock(state_->mutex);
    state_->multi = m;
}

// Drives the request on this thread until it ends, is cancelled or passes a limit. The multi interface
// gives a precise idle limit: libcurl's low-speed limit is no idle timer.
Worker::Halt Worker::drive(CURLM* m, CURL* e) {
    Milestones at;
    lastActivity_ = Clock::now();
    for (;;) {
        if (state_->cancelled) return Halt::Cancelled;
        int running = 0;
        curl().multi_perform(m, &running);
        if (!running) return Halt::Ended;
        if (const Halt limit = checkLimits(e, at); limit != Halt::Running) return limit;
        curl().multi_poll(m, nullptr, 0, kPollMs, nullptr);
    }
}

// Connecting (a proxy's tunnel and a TLS handshake included) is bounded by libcurl's own connect limit;
// the idle limit runs from the connection, and from each byte received. libcurl counts a connection
// only once that whole phase is over, and writes the request in the same step: there is no sending
// phase of its own to bound, and a request that stops going out is silence like any other.
Worker::Halt Worker::checkLimits(CURL* e, Milestones& at) const {
    const auto now = Clock::now();
    if (!at.connected) {
        curl_off_t connectTime = 0;
        curl().easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connectTime);
        if (connectTime <= 0) return Halt::Running;
        at.connected = now;
    }
    return passed(now - std::max(*at.connected, lastActivity_), task_.receiveTimeoutMs) ? Halt::IdleLimit
                                                                                        : Halt::Running;
}

Worker::Next Worker::conclude(DownloadResult result, Next next, std::string detail) {
    outcome_.result = result;
    outcome_.detail = std::move(detail);
    return next;
}

// "host:port" of the URL last asked for (after redirects).
std::string Worker::urlHostPort(CURL* e) const {
    const char* url = nullptr;
    curl().easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &url);
    const std::string_view u = url ? std::string_view(url) : std::string_view(task_.url);
    return hostPort(u, startsWithNoCase(u, "https://") ? 443 : 80);
}

// Reads how the request ended into outcome_, and whether another try may help.
Worker::Next Worker::judge(CURL* e, Halt halt, CURLcode result) {
    long status = 0;
    curl().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    outcome_.httpStatus = static_cast<int32_t>(status);
    if (halt == Halt::Cancelled) return conclude(DownloadResult::Cancelled, Next::Done);
    if (halt == Halt::IdleLimit) return conclude(DownloadResult::IdleTimeout, Next::Retry);
    if (writeFailed_) return conclude(DownloadResult::WriteFailed, Next::Done, writeError_);
    if (refusal_) return judgeRefusal(e);
    if (result != CURLE_OK) return judgeError(e, result);
    if (!accepted_) return conclude(status ? DownloadResult::HttpStatus : DownloadResult::Other, Next::Done);
    if (writePos_ != announced_) return conclude(DownloadResult::BodyCut, Next::Retry);
    return conclude(DownloadResult::Complete, Next::Done);
}

// A response refused on its headers is not asked for again. Through a proxy (no tunnel), a 407 is the
// proxy's own refusal, and a server error may be the proxy's answer as well as the site's.
Worker::Next Worker::judgeRefusal(CURL* e) {
    long connectCode = 0;
    curl().easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    const bool proxyAnswered = viaProxy() && connectCode == 0 && *refusal_ == DownloadResult::HttpStatus;
    if (proxyAnswered && outcome_.httpStatus == 407) {
        return conclude(DownloadResult::ProxyFailed, Next::Done, proxyHostPort());
    }
    if (proxyAnswered && outcome_.httpStatus >= 500) {
        return conclude(DownloadResult::HttpStatus, Next::Done, "proxy " + proxyHostPort());
    }
    return conclude(*refusal_, Next::Done);
}

// A transfer libcurl ended with an error: a body that broke off, or what kept the answer away, with the
// host (or proxy) it concerns.
Worker::Next Worker::judgeError(CURL* e, CURLcode result) {
    const Next next = isTransient(result) ? Next::Retry : Next::Done;
    if (accepted_ && next == Next::Retry) return conclude(DownloadResult::BodyCut, next);
    long connectCode = 0;
    curl().easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (connectCode >= 300) {  // the proxy refused the tunnel
        outcome_.httpStatus = static_cast<int32_t>(connectCode);
        return conclude(DownloadResult::ProxyFailed, next, proxyHostPort());
    }
    const std::string peer = viaProxy() ? proxyHostPort() : urlHostPort(e);
    switch (result) {
        case CURLE_COULDNT_RESOLVE_PROXY:
            return conclude(DownloadResult::ProxyFailed, next, peer);
        case CURLE_COULDNT_RESOLVE_HOST:
            return conclude(DownloadResult::NotResolved, next, urlHostPort(e));
        case CURLE_COULDNT_CONNECT:
            return conclude(viaProxy() ? DownloadResult::ProxyFailed : DownloadResult::Refused, next, peer);
        case CURLE_OPERATION_TIMEDOUT:  // only libcurl's connect limit is set
            return conclude(DownloadResult::ConnectTimeout, next, peer);
        case CURLE_TOO_MANY_REDIRECTS:
            return conclude(DownloadResult::TooManyRedirects, next);
        default:
            return conclude(DownloadResult::Other, next, errorText_[0] ? errorText_ : curl().easy_strerror(result));
    }
}

// Runs one request on a fresh handle and reads how it ended.
Worker::Next Worker::transfer(CURLM* m, CURL* e) {
    easy_ = e;
    curl().multi_add_handle(m, e);
    publishMulti(m);
    const Halt halt = drive(m, e);
    CURLcode result = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl().multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    publishMulti(nullptr);
    const Next next = judge(e, halt, result);
    curl().multi_remove_handle(m, e);
    easy_ = nullptr;
    return next;
}

Worker::Next Worker::attempt(int32_t blockSize) {
    outcome_ = DownloadOutcome{};
    accepted_ = false;
    refusal_.reset();
    contentRange_.reset();
    rangeStart_ = -1;
    errorText_[0] = '\0';
    if (!globalInit()) return conclude(DownloadResult::Other, Next::Done, "libcurl could not be loaded");
    CURL* e = curl().easy_init();
    CURLM* m = curl().multi_init();
    Next next = conclude(DownloadResult::Other, Next::Done, "libcurl could not start a transfer");
    if (e && m) {
        configureRequest(e);
        configureTransfer(e, blockSize);
        next = transfer(m, e);
    }
    if (e) curl().easy_cleanup(e);
    if (m) curl().multi_cleanup(m);
    return next;
}

// Tries until an attempt is done or the retries run out: outcome_ holds how the last one ended.
void Worker::attemptAll() {
    const int32_t retries = gRetryCount;
    const int32_t retryWaitMs = gRetryWaitMs;
    const int32_t blockSize = std::min(gBlockSize.load(), std::max(task_.receiveChunkSize, 1024));
    for (int32_t tries = 0; attempt(blockSize) == Next::Retry && tries < retries; ++tries) {
        std::unique_lock lock(state_->mutex);
        if (state_->wake.wait_for(lock, milliseconds(retryWaitMs), [&] { return state_->cancelled.load(); })) {
            conclude(DownloadResult::Cancelled, Next::Done);
            return;
        }
    }
}

// Closes the file. One that could not be written in full is no page: it goes.
void Worker::closeFile() {
    if (file_) {
        // What is still buffered goes to disk now: a disk that is full shows here at the latest.
        int error = std::fflush(file_) == 0 ? 0 : errno;
        if (std::fclose(file_) != 0 && error == 0) error = errno;
        file_ = nullptr;
        if (error != 0) noteWriteError(systemMessage(error));
    }
    if (writeFailed_ && fileCreated_) {
        std::error_code ec;
        std::filesystem::remove(filePath(task_.localPath), ec);
        fileRemoved_ = true;
    }
}

// How the task ended: the last attempt's cause, unless the file failed (a cancel stays a cancel).
DownloadOutcome Worker::endOutcome() const {
    DownloadOutcome ended = outcome_;
    const bool cancelled = ended.result == DownloadResult::Cancelled;
    if (writeFailed_ && !cancelled) {
        ended.result = DownloadResult::WriteFailed;
        ended.detail = writeError_;
    }
    ended.bytes = fileRemoved_ && !cancelled ? 0 : writePos_;
    return ended;
}

// Frees the slot, only after the end-event handler has returned; a task queued meanwhile takes it at once.
void Worker::freeSlot() {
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

void Worker::run() {
    attemptAll();
    closeFile();
    state_->ending = true;
    const DownloadOutcome ended = endOutcome();
    raise(kEventTaskEnded, ended.result == DownloadResult::Cancelled ? writePos_ : announced_, &ended);
    freeSlot();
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
    gRetryCount = retryCount > 0 ? retryCount : (retryCount < 0 ? 0 : 999);
    return true;
}

void preloadDownloads() { globalInit(); }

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
