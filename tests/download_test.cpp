#include "platform/download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "fixture_site.h"
#include "platform/files.h"
#include "read_file.h"
#include "site_test.h"

namespace kestrane {

void PrintTo(DownloadResult r, std::ostream* os) {
    static constexpr const char* kNames[] = {"Complete",         "HttpStatus",  "NoLength",    "TooLarge",
                                             "BadResume",        "NotResolved", "Refused",     "ConnectTimeout",
                                             "SendTimeout",      "IdleTimeout", "ProxyFailed", "BodyCut",
                                             "TooManyRedirects", "WriteFailed", "Cancelled",   "Other"};
    *os << kNames[static_cast<int>(r)];
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The fixture's /file body: bytes 0, 1, ..., 250, 0, 1, ...
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

struct Event {
    int32_t event, value, doneInHandler;
    bool onCallerThread;
    std::optional<DownloadOutcome> outcome;  // a copy of what the event carried
};

// Records a task's events; waits for its end.
class Recorder {
public:
    explicit Recorder(const Download& d) : download_(d), caller_(std::this_thread::get_id()) {}
    DownloadEventCallback callback() {
        return [this](const DownloadEvent& e) {
            std::lock_guard lock(mutex_);
            events_.push_back({e.code, e.value, doneLength(download_), std::this_thread::get_id() == caller_,
                               e.outcome ? std::optional(*e.outcome) : std::nullopt});
            cv_.notify_all();
            return 0;
        };
    }
    bool waitEnd(std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return !events_.empty() && events_.back().event == kEventTaskEnded; });
    }
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    const Download& download_;
    std::thread::id caller_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

class DownloadTest : public test::SiteTest {
protected:
    void SetUp() override {
        setNetworkOptions(20480, 100, 2);
        site_.reset();
    }
    TaskParam task(const std::string& pathAndQuery) {
        TaskParam t;
        t.operation = kOperationDownload;
        t.url = site_.url() + pathAndQuery;
        t.localPath = dir_.file("out.bin");
        // Limits a busy machine does not reach; a test of a limit sets its own.
        t.connectTimeoutMs = 10000;
        t.sendTimeoutMs = 10000;
        t.receiveTimeoutMs = 10000;
        t.eventCallback = recorder_.callback();
        return t;
    }
    // Runs a task to its end and returns its events.
    std::vector<Event> run(const TaskParam& t) {
        EXPECT_TRUE(addTask(download_, t));
        EXPECT_TRUE(recorder_.waitEnd());
        EXPECT_TRUE(download_.waitIdle(2000));
        return recorder_.events();
    }
    // The same with a recorder of its own, for one more task of a test.
    std::vector<Event> runAnother(TaskParam t) {
        Recorder recorder(download_);
        t.eventCallback = recorder.callback();
        EXPECT_TRUE(addTask(download_, t));
        EXPECT_TRUE(recorder.waitEnd());
        EXPECT_TRUE(download_.waitIdle(2000));
        return recorder.events();
    }
    std::string file() const { return readFile(dir_.file("out.bin")); }
    bool fileThere() const { return fileExists(dir_.file("out.bin")) == 1; }

    test::TempDir dir_;
    Download download_;
    Recorder recorder_{download_};
};

TEST_F(DownloadTest, WholeBodyGivesStartThenEnd) {
    const auto events = run(task("/file?size=100000"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, kEventResponseAccepted);
    EXPECT_EQ(events[0].value, 100000);
    EXPECT_EQ(events[1].event, kEventTaskEnded);
    EXPECT_EQ(events[1].value, 100000);
    EXPECT_EQ(events[1].doneInHandler, 100000);
    EXPECT_FALSE(events[0].outcome);
    ASSERT_TRUE(events[1].outcome);
    EXPECT_EQ(events[1].outcome->result, DownloadResult::Complete);
    EXPECT_EQ(events[1].outcome->httpStatus, 200);
    EXPECT_EQ(events[1].outcome->bytes, 100000);
    EXPECT_EQ(events[1].outcome->detail, "");
    EXPECT_FALSE(events[0].onCallerThread);
    EXPECT_EQ(file(), pattern(100000));
    EXPECT_FALSE(download_.busy());
    EXPECT_EQ(doneLength(download_), 0);
}

TEST_F(DownloadTest, EmptyBodyIsStillAFile) {
    const auto events = run(task("/file?size=0"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, kEventResponseAccepted);
    EXPECT_TRUE(fileThere());
    EXPECT_EQ(file(), "");
}

// A fault of the site, the network or the disk, and how a download through it ends.
struct FaultCase {
    std::string url = {};  // a path on the fixture site, or a whole URL
    std::string proxy = {};
    std::string localPath = {};  // empty: a file in the test's folder
    DownloadResult result = DownloadResult::Other;
    int32_t httpStatus = 0;
    std::string detail = {};  // exactly, or "*": any text
    bool started = false;     // a start event came, and the file stays
    int64_t bytes = 0;
    int requests = -1;  // the requests the fixture site got, where it counts
    // The limits: far above what a busy machine takes, except in the cases of a limit. There they are
    // short, yet well below the fixture's silence (5 s), so that what comes before it still arrives.
    int32_t connectMs = 10000;  // the connect limit, which also covers a proxy's tunnel and a TLS handshake
    int32_t idleMs = 10000;     // the send and the idle limit
};

TEST_F(DownloadTest, EachFaultEndsWithItsCause) {
    setNetworkOptions(20480, 20, 1);  // two tries
    test::TinyProxy proxy;
    test::SilentListener full;  // its backlog full: connecting never ends
    full.fill();
    const test::SilentListener quiet(8);  // connections complete, and nothing is ever answered
    const std::string closed = "127.0.0.1:" + std::to_string(test::closedPort());
    const std::string closed6 = "[::1]:" + std::to_string(test::closedPort());
    const std::string tinyproxy = "127.0.0.1:" + std::to_string(proxy.port());
    const std::string fullPort = "127.0.0.1:" + std::to_string(full.port());
    const std::string quietPort = "127.0.0.1:" + std::to_string(quiet.port());
    using R = DownloadResult;
    // clang-format off
    const std::vector<FaultCase> cases = {
        // Answers refused on their headers, never asked again, and no file made.
        {.url = "/file?size=10&status=404", .result = R::HttpStatus, .httpStatus = 404, .requests = 1},
        {.url = "/nowhere", .result = R::HttpStatus, .httpStatus = 404, .requests = 1},
        {.url = "/file?size=10&status=500", .result = R::HttpStatus, .httpStatus = 500, .requests = 1},
        {.url = "/file?size=10&status=303", .result = R::HttpStatus, .httpStatus = 303, .requests = 1},
        {.url = "/file?size=10&loop=1", .result = R::TooManyRedirects, .httpStatus = 302, .requests = 11},
        {.url = "/file?size=10&nolength=chunked", .result = R::NoLength, .httpStatus = 200, .requests = 1},
        {.url = "/file?size=10&nolength=close", .result = R::NoLength, .httpStatus = 200, .requests = 1},
        // Lengths above the cap (a sparse file of that size, else). Exactly the cap is taken: the file is
        // made (sparse), and the ten bytes sent of it end as a cut body.
        {.url = "/file?size=10&announce=268435456", .result = R::BodyCut, .httpStatus = 200, .started = true,
         .bytes = 10, .requests = 2},
        {.url = "/file?size=10&announce=268435457", .result = R::TooLarge, .httpStatus = 200, .requests = 1},
        {.url = "/file?size=3000&announce=3000000000", .result = R::TooLarge, .httpStatus = 200, .requests = 1},
        {.url = "/file?size=3000&announce=1000000000000", .result = R::TooLarge, .httpStatus = 200, .requests = 1},
        // A body cut at 12345 and asked for again from there: the last try's cause counts.
        {.url = "/file?size=50000&cut=12345&range=ignore", .result = R::Complete, .httpStatus = 200,
         .started = true, .bytes = 50000, .requests = 2},
        {.url = "/file?size=50000&cut=12345&range=bad", .result = R::BadResume, .httpStatus = 206,
         .started = true, .bytes = 12345, .requests = 2},
        {.url = "/file?size=50000&cut=12345&range=badtotal", .result = R::BadResume, .httpStatus = 206,
         .started = true, .bytes = 12345, .requests = 2},
        {.url = "/file?size=50000&cut=12345&range=badlength", .result = R::BadResume, .httpStatus = 206,
         .started = true, .bytes = 12345, .requests = 2},
        {.url = "/file?size=50000&cut=12345&range=cut", .result = R::BodyCut, .httpStatus = 206,
         .started = true, .bytes = 2 * 12345, .requests = 2},
        // Silence beyond the idle limit: before the headers, after 100 bytes, between 64-byte pieces.
        {.url = "/file?size=10&hang=5000", .result = R::IdleTimeout, .requests = 2, .idleMs = 1000},
        {.url = "/file?size=2000&cut=100&stall=5000", .result = R::IdleTimeout, .httpStatus = 206,
         .started = true, .bytes = 100, .requests = 2, .idleMs = 1000},
        {.url = "/file?size=1000&drip=5000", .result = R::IdleTimeout, .httpStatus = 206,
         .started = true, .bytes = 128, .requests = 2, .idleMs = 1000},
        // No connection, no name, no proxy.
        {.url = "http://" + closed + "/file", .result = R::Refused, .detail = closed},
        {.url = "http://nonexistent.invalid/file", .result = R::NotResolved, .detail = "nonexistent.invalid:80"},
        {.url = "http://" + fullPort + "/file", .result = R::ConnectTimeout, .detail = fullPort, .connectMs = 400},
        // Connected, but the request does not get through: a TLS handshake never answered ends at the
        // connect limit, which covers it; a request too long for the sockets' buffers, never read, at the
        // idle limit.
        {.url = "https://" + quietPort + "/file", .result = R::ConnectTimeout, .detail = quietPort, .connectMs = 1000},
        {.url = "http://" + quietPort + "/file?" + std::string(900000, 'x'), .result = R::IdleTimeout, .idleMs = 1000},
        {.url = "/file?size=10", .proxy = closed, .result = R::ProxyFailed, .detail = closed, .requests = 0},
        // A proxy at a bracketed IPv6 address: named with its port, or with the default one.
        {.url = "/file?size=10", .proxy = closed6, .result = R::ProxyFailed, .detail = closed6, .requests = 0},
        {.url = "/file?size=10", .proxy = "[::1]", .result = R::ProxyFailed, .detail = "[::1]:1080", .requests = 0},
        // tinyproxy to a closed port: its own 500 to a plain request, and to a CONNECT (for https).
        {.url = "http://" + closed + "/file", .proxy = tinyproxy, .result = R::HttpStatus, .httpStatus = 500,
         .detail = "proxy " + tinyproxy},
        {.url = "https://" + closed + "/file", .proxy = tinyproxy, .result = R::ProxyFailed, .httpStatus = 500,
         .detail = tinyproxy},
        // A tunnel the proxy makes, to a port that speaks no TLS: libcurl's own words on that.
        {.url = "https://127.0.0.1:" + std::to_string(site_.port()) + "/file", .proxy = tinyproxy,
         .result = R::Other, .detail = "*"},
        {.url = "ftp://127.0.0.1/file", .result = R::Other, .detail = "*"},
        {.url = "/file?size=10", .localPath = dir_.file("missing/out.bin"), .result = R::WriteFailed,
         .httpStatus = 200, .detail = "*", .requests = 1},
    };
    // clang-format on

    // A few at once, each in a slot of its own (the site queues only five connections); the site's
    // requests are told apart by a tag.
    struct Slot {
        Download download;
        Recorder recorder{download};
        std::string path;
    };
    constexpr size_t kAtOnce = 4;
    std::vector<std::unique_ptr<Slot>> slots;
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(i < kAtOnce || slots[i - kAtOnce]->recorder.waitEnd());
        const FaultCase& c = cases[i];
        auto& slot = *slots.emplace_back(std::make_unique<Slot>());
        slot.path = c.localPath.empty() ? dir_.file("out" + std::to_string(i)) : c.localPath;
        TaskParam t = task("");
        t.url = c.url.starts_with("/") ? site_.url() + c.url + (c.url.find('?') == std::string::npos ? "?" : "&") +
                                             "case=" + std::to_string(i)
                                       : c.url;
        t.proxy = c.proxy;
        t.localPath = slot.path;
        t.connectTimeoutMs = c.connectMs;
        t.sendTimeoutMs = c.idleMs;
        t.receiveTimeoutMs = c.idleMs;
        t.eventCallback = slot.recorder.callback();
        ASSERT_TRUE(addTask(slot.download, t)) << c.url;
    }
    for (auto& slot : slots) {
        ASSERT_TRUE(slot->recorder.waitEnd());
        ASSERT_TRUE(slot->download.waitIdle(2000));
    }
    const auto requests = site_.requests();

    for (size_t i = 0; i < cases.size(); ++i) {
        const FaultCase& c = cases[i];
        SCOPED_TRACE(c.url.substr(0, 100) + (c.proxy.empty() ? "" : " through " + c.proxy));
        const auto events = slots[i]->recorder.events();
        ASSERT_EQ(events.size(), c.started ? 2u : 1u);
        EXPECT_EQ(events.front().event, c.started ? kEventResponseAccepted : kEventTaskEnded);
        EXPECT_EQ(events.front().outcome.has_value(), !c.started);
        EXPECT_EQ(events.back().value, c.started ? events.front().value : 0);  // the announced length
        ASSERT_TRUE(events.back().outcome);
        const DownloadOutcome& o = *events.back().outcome;
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.httpStatus, c.httpStatus);
        if (c.detail == "*") {
            EXPECT_NE(o.detail, "");
        } else {
            EXPECT_EQ(o.detail, c.detail);
        }
        EXPECT_EQ(o.bytes, c.bytes);
        EXPECT_EQ(fileExists(slots[i]->path) == 1, c.started);
        if (c.requests < 0) continue;
        const std::string tag = "case=" + std::to_string(i) + " ";
        EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                                [&](const auto& r) { return r.line.find(tag) != std::string::npos; }),
                  c.requests);
    }
}

TEST_F(DownloadTest, FullDiskEndsWithWriteFailedAndNoFile) {
#ifdef _WIN32
    GTEST_SKIP() << "a full disk is a small tmpfs mounted here, which Windows has no counterpart of";
#endif
    const test::SmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    TaskParam t = task("/file?size=300000");
    t.localPath = disk.file("out.bin");
    const auto events = runAnother(t);
    const bool left = fileExists(t.localPath) == 1;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].value, 300000);
    ASSERT_TRUE(events[1].outcome);
    EXPECT_EQ(events[1].outcome->result, DownloadResult::WriteFailed);
    EXPECT_EQ(events[1].outcome->detail, std::generic_category().message(ENOSPC));
    EXPECT_EQ(events[1].outcome->bytes, 0);
    EXPECT_FALSE(left);
}

TEST_F(DownloadTest, FollowsRedirects) {
    for (const char* code : {"301", "302"}) {
        EXPECT_EQ(runAnother(task(std::string("/file?size=5000&redirect=3&code=") + code)).size(), 2u) << code;
        EXPECT_EQ(file(), pattern(5000)) << code;
    }
}

TEST_F(DownloadTest, BrokenBodyResumesWithRange) {
    const auto events = run(task("/file?size=50000&cut=12345&range=honour"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].doneInHandler, 50000);
    EXPECT_EQ(file(), pattern(50000));
    const auto requests = site_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Range"), "");
    EXPECT_EQ(requests[1].header("Range"), "bytes=12345-");
}

TEST_F(DownloadTest, ResumeAfterResetConnection) {
    run(task("/file?size=50000&cut=20000&reset=1&range=honour"));
    EXPECT_EQ(file(), pattern(50000));
}

TEST_F(DownloadTest, ServerIgnoringRangeRewritesFromStart) {
    const auto events = run(task("/file?size=50000&cut=12345&range=ignore"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(file(), pattern(50000));
}

TEST_F(DownloadTest, WrongResumeKeepsAnnouncedLengthWithZeros) {
    // A 206 that starts elsewhere, counts another total, or brings less than the rest: nothing of it is
    // written.
    for (const char* range : {"bad", "badtotal", "badlength"}) {
        SCOPED_TRACE(range);
        const auto events = runAnother(task(std::string("/file?size=50000&cut=12345&range=") + range));
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].value, 50000);
        std::string want = pattern(50000);
        std::fill(want.begin() + 12345, want.end(), '\0');
        EXPECT_TRUE(file() == want);  // (50,000 bytes: not printed)
    }
}

TEST_F(DownloadTest, RetriesConfiguredNumberOfTimes) {
    // Three retries, and none (a negative count).
    for (const auto& [retries, tries] : {std::pair{3, 4}, std::pair{-1, 1}}) {
        SCOPED_TRACE(retries);
        setNetworkOptions(20480, 100, retries);
        site_.reset();
        TaskParam t = task("/file?size=10&hang=20000");
        t.receiveTimeoutMs = 500;
        const auto start = Clock::now();
        const auto events = runAnother(t);
        const auto took = Clock::now() - start;
        ASSERT_EQ(events.size(), 1u);
        EXPECT_FALSE(fileThere());
        EXPECT_EQ(site_.requests().size(), static_cast<size_t>(tries));
        EXPECT_GE(took, tries * 500ms + (tries - 1) * 100ms);
        EXPECT_LT(took, 15s);  // each try ends at its limit, not with the site's silence
    }
}

TEST_F(DownloadTest, RefusedConnectionIsRetriedThenEnds) {
    TaskParam t = task("");
    t.url = "http://127.0.0.1:" + std::to_string(test::closedPort()) + "/index.aspx";
    const auto start = Clock::now();
    const auto events = run(t);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value, 0);
    EXPECT_GE(Clock::now() - start, 2 * 100ms);  // two retry waits
    EXPECT_FALSE(fileThere());
}

TEST_F(DownloadTest, SlowDripBeyondIdleLimitTimesOut) {
    setNetworkOptions(20480, 50, 1);
    TaskParam t = task("/file?size=2000&cut=100&stall=20000");
    t.receiveTimeoutMs = 1000;
    const auto start = Clock::now();
    const auto events = run(t);
    ASSERT_EQ(events.size(), 2u);          // the start came before the stall
    EXPECT_LT(Clock::now() - start, 15s);  // two tries that end at the limit, not after the stall
    EXPECT_EQ(file().size(), 2000u);       // announced length; the missing part is zero
    EXPECT_EQ(file().substr(0, 100), pattern(100));
}

TEST_F(DownloadTest, DestroyingCancelsWithinStopWait) {
    auto d = std::make_unique<Download>();
    Recorder recorder(*d);
    TaskParam t = task("/file?size=100000&cut=1000&stall=30000");
    t.eventCallback = recorder.callback();
    t.stopWaitMs = 500;
    ASSERT_TRUE(addTask(*d, t));
    const auto deadline = Clock::now() + 5s;
    while (recorder.events().empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    const auto start = Clock::now();
    d.reset();
    EXPECT_LT(Clock::now() - start, 500ms + 2s);  // the stop wait, not the stall
    ASSERT_TRUE(recorder.waitEnd(10s));
    const auto events = recorder.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].value, 1000);  // after a cancel: the bytes received
    ASSERT_TRUE(events[1].outcome);
    EXPECT_EQ(events[1].outcome->result, DownloadResult::Cancelled);
    EXPECT_EQ(events[1].outcome->bytes, 1000);
}

TEST_F(DownloadTest, AddTaskRefusals) {
    TaskParam t = task("/file?size=100&stall=1000");
    t.url = site_.url();  // no "/" after the host
    EXPECT_FALSE(addTask(download_, t));
    t.url = "127.0.0.1";
    EXPECT_FALSE(addTask(download_, t));
    t = task("/file?size=100&stall=1000");
    ASSERT_TRUE(addTask(download_, t));
    EXPECT_TRUE(download_.busy());
    EXPECT_FALSE(addTask(download_, t));  // the slot is busy: no event
    ASSERT_TRUE(recorder_.waitEnd());
    EXPECT_EQ(recorder_.events().size(), 2u);
}

TEST_F(DownloadTest, RequestHeadersAndExistingFile) {
    { std::ofstream(dir_.file("out.bin")) << "an old file that is longer than the new one"; }
    run(task("/R_WeiFa.aspx?cbh=%e5%b7%9dEA1234%20&type=%e5%b0%8f%e5%9e%8b%e6%b1%bd%e8%bd%a6"));
    const auto requests = site_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].line,
              "GET /R_WeiFa.aspx?cbh=%e5%b7%9dEA1234%20&type=%e5%b0%8f%e5%9e%8b%e6%b1%bd%e8%bd%a6 HTTP/1.1");
    EXPECT_EQ(requests[0].header("Referer"), site_.url());  // the URL before its last "/"
    EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + std::to_string(site_.port()));
    EXPECT_EQ(requests[0].header("Accept-Encoding"), "");
    EXPECT_EQ(file().find("an old file"), std::string::npos);  // replaced, not appended to
}

TEST_F(DownloadTest, ProxyOnlyFromTheTask) {
    // A proxy in the environment is never used...
    setenv("http_proxy", ("127.0.0.1:" + std::to_string(test::closedPort())).c_str(), 1);
    const auto direct = run(task("/file?size=100"));
    unsetenv("http_proxy");
    EXPECT_EQ(direct.size(), 2u);
    // ...while the task's proxy gets the absolute URL as the request target.
    TaskParam t = task("/file?size=100");
    t.url = "http://site.invalid/file?size=100";
    t.proxy = "127.0.0.1:" + std::to_string(site_.port());
    site_.reset();
    ASSERT_EQ(runAnother(t).size(), 2u);
    const auto requests = site_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].line, "GET http://site.invalid/file?size=100 HTTP/1.1");
}

}  // namespace
}  // namespace kestrane
