#include "platform/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "fixture_site.h"
#include "platform/files.h"
#include "site_test.h"

namespace kestrane {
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
};

// Records a task's events; waits for its end.
class Recorder {
public:
    explicit Recorder(const Download& d) : download_(d), caller_(std::this_thread::get_id()) {}
    DownloadEventCallback callback() {
        return [this](const DownloadEvent& e) {
            std::lock_guard lock(mutex_);
            events_.push_back({e.code, e.value, doneLength(download_), std::this_thread::get_id() == caller_});
            cv_.notify_all();
            return 0;
        };
    }
    bool waitEnd(std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return !events_.empty() && events_.back().event == kEventEnded; });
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
        t.connectTimeoutMs = 2000;
        t.sendTimeoutMs = 2000;
        t.receiveTimeoutMs = 2000;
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
    std::string file() const { return readFile(dir_.file("out.bin")); }
    bool fileThere() const { return fileExists(dir_.file("out.bin")) == 1; }

    test::TempDir dir_;
    Download download_;
    Recorder recorder_{download_};
};

TEST_F(DownloadTest, WholeBodyGivesStartThenEnd) {
    const auto events = run(task("/file?size=100000"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, kEventStarted);
    EXPECT_EQ(events[0].value, 100000);
    EXPECT_EQ(events[1].event, kEventEnded);
    EXPECT_EQ(events[1].value, 100000);
    EXPECT_EQ(events[1].doneInHandler, 100000);
    EXPECT_FALSE(events[0].onCallerThread);
    EXPECT_EQ(file(), pattern(100000));
    EXPECT_FALSE(download_.busy());
    EXPECT_EQ(doneLength(download_), 0);
}

TEST_F(DownloadTest, EmptyBodyIsStillAFile) {
    const auto events = run(task("/file?size=0"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, kEventStarted);
    EXPECT_TRUE(fileThere());
    EXPECT_EQ(file(), "");
}

TEST_F(DownloadTest, RefusedResponsesEndWithoutFile) {
    for (const char* q :
         {"/file?size=10&status=404", "/file?size=10&status=500", "/file?size=10&status=303",
          "/file?size=10&nolength=chunked", "/file?size=10&nolength=close", "/file?size=10&loop=1", "/nowhere",
          // Lengths above the cap: refused before any file is made (a sparse file of that size, else).
          "/file?size=3000&announce=3000000000", "/file?size=3000&announce=1000000000000",
          "/file?size=10&announce=268435457"}) {
        SCOPED_TRACE(q);
        Recorder recorder(download_);
        TaskParam t = task(q);
        t.eventCallback = recorder.callback();
        ASSERT_TRUE(addTask(download_, t));
        ASSERT_TRUE(recorder.waitEnd());
        ASSERT_TRUE(download_.waitIdle(2000));
        const auto events = recorder.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, kEventEnded);
        EXPECT_EQ(events[0].value, 0);
        EXPECT_FALSE(fileThere());
    }
    // Refusals are not retried.
    int gets = 0;
    for (const auto& r : site_.requests()) gets += r.line.find("status=404") != std::string::npos;
    EXPECT_EQ(gets, 1);
}

TEST_F(DownloadTest, FollowsRedirects) {
    for (const char* code : {"301", "302"}) {
        Recorder recorder(download_);
        TaskParam t = task(std::string("/file?size=5000&redirect=3&code=") + code);
        t.eventCallback = recorder.callback();
        ASSERT_TRUE(addTask(download_, t));
        ASSERT_TRUE(recorder.waitEnd());
        ASSERT_TRUE(download_.waitIdle(2000));
        EXPECT_EQ(recorder.events().size(), 2u) << code;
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

TEST_F(DownloadTest, WrongRangeKeepsAnnouncedLengthWithZeros) {
    const auto events = run(task("/file?size=50000&cut=12345&range=bad"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].value, 50000);
    std::string want = pattern(50000);
    std::fill(want.begin() + 12345, want.end(), '\0');
    EXPECT_EQ(file(), want);
}

TEST_F(DownloadTest, RetriesConfiguredNumberOfTimes) {
    setNetworkOptions(20480, 100, 3);
    TaskParam t = task("/file?size=10&hang=5000");
    t.receiveTimeoutMs = 200;
    const auto start = Clock::now();
    const auto events = run(t);
    const auto took = Clock::now() - start;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(fileThere());
    EXPECT_EQ(site_.requests().size(), 4u);  // the first try and three retries
    EXPECT_GE(took, 4 * 200ms + 3 * 100ms);
    EXPECT_LT(took, 5s);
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
    TaskParam t = task("/file?size=2000&cut=100&stall=3000");
    t.receiveTimeoutMs = 300;
    const auto start = Clock::now();
    const auto events = run(t);
    ASSERT_EQ(events.size(), 2u);  // the start came before the stall
    EXPECT_LT(Clock::now() - start, 2500ms);
    EXPECT_EQ(file().size(), 2000u);  // announced length; the missing part is zero
    EXPECT_EQ(file().substr(0, 100), pattern(100));
}

TEST_F(DownloadTest, DestroyingCancelsWithinStopWait) {
    auto d = std::make_unique<Download>();
    Recorder recorder(*d);
    TaskParam t = task("/file?size=100000&cut=1000&stall=10000");
    t.eventCallback = recorder.callback();
    t.stopWaitMs = 500;
    ASSERT_TRUE(addTask(*d, t));
    const auto deadline = Clock::now() + 5s;
    while (recorder.events().empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    const auto start = Clock::now();
    d.reset();
    EXPECT_LT(Clock::now() - start, 500ms + 200ms);
    ASSERT_TRUE(recorder.waitEnd(1s));
    const auto events = recorder.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].value, 1000);  // after a cancel: the bytes received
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
    Recorder recorder(download_);
    TaskParam t = task("/file?size=100");
    t.url = "http://site.invalid/file?size=100";
    t.proxy = "127.0.0.1:" + std::to_string(site_.port());
    t.eventCallback = recorder.callback();
    site_.reset();
    ASSERT_TRUE(addTask(download_, t));
    ASSERT_TRUE(recorder.waitEnd());
    ASSERT_EQ(recorder.events().size(), 2u);
    const auto requests = site_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].line, "GET http://site.invalid/file?size=100 HTTP/1.1");
}

}  // namespace
}  // namespace kestrane
