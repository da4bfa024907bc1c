#include "lookup/query.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "fixture_site.h"
#include "gbk.h"
#include "platform/files.h"
#include "program/program.h"
#include "site_test.h"
#include "tests/headless_window.h"

namespace kestrane {
namespace {

using namespace std::chrono_literals;
using test::gbk;

class QueryTest : public test::SiteTest {
protected:
    void SetUp() override {
        setNetworkOptions(20480, 50, 1);
        site_.reset();
        settings_.runDirectory = dir_.path();
        settings_.siteUrl = site_.url();
        ui_.onTextChanged = [this] { onPlateTextChanged(*program_, ui_); };  // the plate box's own handler
    }
    // Types a plate, starts the query and waits for its end handling to finish.
    void query(const std::string& plateUtf8) {
        ui_.setText(Control::PlateEdit, gbk(plateUtf8));
        ASSERT_EQ(ui_.getDisabled(Control::QueryButton), 0);
        startQuery(query_, settings_, ui_);
        waitIdle();
    }
    void waitIdle() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while ((query_.queryBusy || query_.fetch.downloader.busy()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(query_.queryBusy, 0);
        ASSERT_TRUE(query_.fetch.downloader.waitIdle(1000));
    }
    Text caption() const { return ui_.caption(Control::StatusLabel); }

    test::TempDir dir_;
    std::unique_ptr<ProgramState> program_ = makeProgramState();
    DownloadSettings& settings_ = program_->settings;
    QueryState& query_ = *program_->query;
    HeadlessWindow ui_;
};

TEST_F(QueryTest, UrlForPlates) {
    const std::string tail = "%20&type=%e5%b0%8f%e5%9e%8b%e6%b1%bd%e8%bd%a6";
    EXPECT_EQ(queryUrl("http://s", "A1234"), "http://s/R_WeiFa.aspx?cbh=%e5%b7%9dEA1234" + tail);
    EXPECT_EQ(queryUrl("http://s", "A&# %"), "http://s/R_WeiFa.aspx?cbh=%e5%b7%9dEA%26%23%20%25" + tail);
    // Letters and digits as they are, to the ends of their ranges; the characters beside them encoded.
    EXPECT_EQ(queryUrl("http://s", "/09:@AZ[`az{"),
              "http://s/R_WeiFa.aspx?cbh=%e5%b7%9dE%2f09%3a%40AZ%5b%60az%7b" + tail);
    EXPECT_EQ(queryUrl("http://s", gbk("川A12")), "http://s/R_WeiFa.aspx?cbh=%e5%b7%9dE%e5%b7%9dA12" + tail);
}

TEST_F(QueryTest, QueryListsRecords) {
    query("a1234");
    EXPECT_EQ(ui_.getText(Control::PlateEdit), "A1234");
    const auto requests = site_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].line,
              "GET /R_WeiFa.aspx?cbh=%e5%b7%9dEA1234%20&type=%e5%b0%8f%e5%9e%8b%e6%b1%bd%e8%bd%a6 HTTP/1.1");
    EXPECT_EQ(ui_.rows().size(), 8u);
    EXPECT_EQ(ui_.rows()[0][0], gbk("驾驶人未按规定使用安全带"));
    EXPECT_EQ(caption(), gbk("川EA1234 共有:4条违章记录，合计扣:26分 大约罚款:200元"));
    EXPECT_EQ(ui_.getDisabled(Control::QueryButton), 0);
    EXPECT_EQ(ui_.position(Control::QueryProgress), 100);
    EXPECT_EQ(ui_.period(Control::QueryTimer), 0);
    EXPECT_EQ(fileExists(dir_.file("WZ.txt")), 0);  // read, then deleted
    EXPECT_EQ(query_.fetch.task.url, site_.url() + requests[0].line.substr(4, requests[0].line.size() - 13));
}

TEST_F(QueryTest, FetchCaptionAndButtonWhileRunning) {
    ui_.setText(Control::PlateEdit, "EHANG");
    startQuery(query_, settings_, ui_);
    EXPECT_EQ(caption(), gbk("川EEHANG 违章数据获取中......"));
    EXPECT_EQ(ui_.getDisabled(Control::QueryButton), 1);
    EXPECT_EQ(query_.queryBusy, 1);
    query_.fetch.downloader.cancel(2000);
    waitIdle();
    EXPECT_EQ(caption(), gbk("网络出错，无法获取 川EEHANG 违章数据！"));
}

TEST_F(QueryTest, FailuresReportNetworkError) {
    // EUTF8's page came, but one byte of it is no UTF-8: it converts to nothing and is no result page.
    for (const char* plate : {"E0404", "E0500", "ELOOP", "ECHNK", "ECLOS", "EUTF8"}) {
        SCOPED_TRACE(plate);
        ui_.listInsertItem(Control::ResultList, -1, "stale row");
        query(plate);
        EXPECT_EQ(caption(), gbk(std::string("网络出错，无法获取 川E") + plate + " 违章数据！"));
        EXPECT_TRUE(ui_.rows().empty());
        EXPECT_TRUE(ui_.boxes().empty());
        EXPECT_EQ(ui_.getDisabled(Control::QueryButton), 0);
        EXPECT_EQ(fileExists(dir_.file("WZ.txt")), 0);
    }
}

TEST_F(QueryTest, UnreachableSite) {
    settings_.siteUrl = "http://127.0.0.1:" + std::to_string(test::closedPort());
    query("A1234");
    EXPECT_EQ(caption(), gbk("网络出错，无法获取 川EA1234 违章数据！"));
    EXPECT_EQ(ui_.getDisabled(Control::QueryButton), 0);
}

TEST_F(QueryTest, RedirectsAndResumedBodiesStillList) {
    for (const char* plate : {"E0301", "E0302", "ECUT1", "ECUT2"}) {
        SCOPED_TRACE(plate);
        query(plate);
        EXPECT_EQ(caption(), gbk(std::string("川E") + plate + " 共有:4条违章记录，合计扣:26分 大约罚款:200元"));
    }
}

TEST_F(QueryTest, NoRecordShowsBoxWhileQueryStillRuns) {
    ui_.onMessageBox = [this](const HeadlessWindow::Box&) {
        // While the box shows, the query is not over.
        EXPECT_EQ(query_.queryBusy, 1);
        EXPECT_EQ(ui_.getDisabled(Control::QueryButton), 1);
    };
    query("C0000");
    EXPECT_EQ(caption(), gbk("川EC0000 没有违章记录！"));
    ASSERT_EQ(ui_.boxes().size(), 1u);
}

TEST_F(QueryTest, PlateWithSpecialCharactersIsEncoded) {
    query("A&# %");
    const auto requests = site_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].line.find("cbh=%e5%b7%9dEA%26%23%20%25%20&type="), std::string::npos);
    EXPECT_EQ(caption(), gbk("川EA&# % 没有违章记录！"));
}

TEST_F(QueryTest, QueryStartedAsTheButtonComesBackIsNotLost) {
    // A second query starts the moment the first one's end handling enables the button, while the
    // facility still holds the slot (the handler has not returned yet): it must neither wait for the
    // slot (the window would freeze) nor be lost, and it must leave the button usable.
    std::thread second;
    std::atomic<bool> entered{false};
    std::promise<void> secondReturned;
    std::promise<void> spawned;
    struct Hook : HeadlessWindow {
        std::function<void()> onEnable;
        void setDisabled(Control c, int disabled) override {
            HeadlessWindow::setDisabled(c, disabled);
            if (c == Control::QueryButton && disabled == 0 && onEnable) onEnable();
        }
    } hooked;
    hooked.onEnable = [&] {
        if (entered.exchange(true)) return;
        second = std::thread([&] {
            startQuery(query_, settings_, hooked);
            secondReturned.set_value();
        });
        spawned.set_value();
        // The first handler goes on only once the second start has returned.
        EXPECT_EQ(secondReturned.get_future().wait_for(5s), std::future_status::ready);
    };
    hooked.setText(Control::PlateEdit, "A1234");
    startQuery(query_, settings_, hooked);
    ASSERT_EQ(spawned.get_future().wait_for(20s), std::future_status::ready);
    second.join();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (site_.requests().size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    waitIdle();
    EXPECT_EQ(site_.requests().size(), 2u);
    EXPECT_EQ(hooked.getDisabled(Control::QueryButton), 0);
    EXPECT_EQ(hooked.caption(Control::StatusLabel), gbk("川EA1234 共有:4条违章记录，合计扣:26分 大约罚款:200元"));
}

TEST_F(QueryTest, AnnouncedLengthsThatAreNotTheTruth) {
    // Above the cap: a network failure, and no file was ever made. Below it, a body that stops short
    // still lists what arrived.
    query("ELEN1");
    EXPECT_EQ(caption(), gbk("网络出错，无法获取 川EELEN1 违章数据！"));
    query("ELEN2");
    EXPECT_EQ(caption(), gbk("网络出错，无法获取 川EELEN2 违章数据！"));
    EXPECT_EQ(ui_.rows().size(), 0u);
    query("ELEN3");
    EXPECT_EQ(caption(), gbk("川EELEN3 共有:4条违章记录，合计扣:26分 大约罚款:200元"));
    EXPECT_EQ(fileExists(dir_.file("WZ.txt")), 0);
}

// The process's peak resident memory so far, in KiB.
long peakKiB() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
#endif
}

TEST_F(QueryTest, WorkFileOfAnAnnouncedLengthIsReadOnlyAsFarAsBytesArrived) {
    // The end handling of a 200 MiB work file that holds a one-record page and zeros after it (what a
    // body that broke off leaves): the records are listed, and memory follows the bytes that arrived.
    std::string page = "<table>";
    for (const char* cell : {"1", "A1234", "r", "2010-10-19 08:30", "p", "1240", "d"}) {
        page += std::string(kCellMarker) + cell + "      </td>";
    }
    page += "</table>";
    { std::ofstream(dir_.file("WZ.txt"), std::ios::binary) << page; }
    std::filesystem::resize_file(dir_.file("WZ.txt"), 200u << 20);
    ui_.setText(Control::PlateEdit, "A1234");
    const long before = peakKiB();
    const DownloadOutcome outcome;
    onQueryDownloadEvent(query_, settings_, ui_, DownloadEvent{kEventTaskEnded, 200 << 20, 1, &outcome});
    const long after = peakKiB();
    EXPECT_EQ(caption(), gbk("川EA1234 共有:1条违章记录，合计扣:2分 大约罚款:200元"));
    EXPECT_LT(after - before, 50 * 1024) << "peak KiB grew by " << after - before;
}

TEST_F(QueryTest, FullDiskEndsAsFailureWithoutFile) {
    // A 300-record page into a folder of 64 KiB: the page cannot be written in full, so it is no page.
#ifdef _WIN32
    GTEST_SKIP() << "a full disk is a small tmpfs mounted here, which Windows has no counterpart of";
#endif
    const test::SmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    settings_.runDirectory = disk.path();
    query("G0300");
    const Text status = caption();
    const auto rows = ui_.rows().size();
    const bool left = fileExists(disk.file("WZ.txt")) == 1;
    EXPECT_EQ(status, gbk("网络出错，无法获取 川EG0300 违章数据！"));
    EXPECT_EQ(rows, 0u);
    EXPECT_FALSE(left);
}

// The window closing while a long scrape runs: the handler is asked to stop at its next record, the
// will-be-destroyed handler returns once it has, and nothing is freed under it.
TEST(QueryTestShutdown, ClosingDuringAScrapeStopsItBeforeTheStateGoes) {
    test::FixtureSite site;
    test::TempDir dir;
    setNetworkOptions(20480, 50, 1);
    // A window whose list is slow to fill: 1,000 records take seconds.
    struct SlowWindow : HeadlessWindow {
        std::atomic<int> inserts{0};
        std::atomic<int> callsAfterRelease{0};
        std::atomic<bool> released{false};
        void listInsertItem(Control c, int32_t index, Text title) override {
            if (released) ++callsAfterRelease;
            ++inserts;
            std::this_thread::sleep_for(2ms);
            HeadlessWindow::listInsertItem(c, index, std::move(title));
        }
        void listSetItemText(Control c, int32_t row, int32_t column, Text text) override {
            if (released) ++callsAfterRelease;
            HeadlessWindow::listSetItemText(c, row, column, std::move(text));
        }
    } ui;
    auto program = makeProgramState();
    program->settings.runDirectory = dir.path();
    program->settings.siteUrl = site.url();
    ui.setText(Control::PlateEdit, "G1000");
    startQuery(*program->query, program->settings, ui);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (ui.inserts < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    ASSERT_GE(ui.inserts, 20) << "the scrape never started";

    const auto closing = std::chrono::steady_clock::now();
    EXPECT_TRUE(onWindowDestroying(*program, ui));
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 1500ms);
    EXPECT_LT(ui.inserts, 1000);  // it stopped early
    EXPECT_EQ(fileExists(dir.file("WZ.txt")), 0);
    releaseProgramState(program);
    ui.released = true;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ui.callsAfterRelease, 0);
}

TEST_F(QueryTest, ProgressTick) {
    query_.fetch.totalBytes = 200;
    onQueryProgressTick(query_, ui_);  // idle slot: nothing received
    EXPECT_EQ(ui_.position(Control::QueryProgress), 0);
    query_.fetch.totalBytes = 0;  // a start event of an empty page: no crash, no division fault
    onQueryProgressTick(query_, ui_);
}

}  // namespace
}  // namespace kestrane
