/*
 * Tests the data-time fetch: dataTimeCaption on page snippets, the end-of-download handler on a
 * work file written beforehand, and the start tick against an address where nothing listens. The
 * DataTimeEnd fixture gives each test its own temporary folder as run directory and calls
 * onTimeDownloadEvent directly with a task-ended event, with no download running.
 */
#include "datatime/data_time.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gbk.h"
#include "platform/files.h"
#include "program/data_time_handlers.h"
#include "tests/headless_window.h"

namespace kestrane {
namespace {

using test::gbk;

TEST(DataTime, CaptionFromHomePage) {
    struct Case {
        const char* page;
        const char* caption;
    } cases[] = {
        {"<span id=\"LaTime1\">2010-10-19 08:30</span>", "数据时间:2010-10-1908:30"},
        {"<span id=\"LaTime1\"> 2010 - 10 - 19  08 : 30 </span>", "数据时间:2010-10-1908:30"},
        {"<span id=\"LaTime1\">2010-10-19 08:30", "数据时间:"},  // no "</span>" after it
        {"<span id=\"LaTime1\"></span>", "数据时间:"},
        // The time's "</span>" is the first after its id, whatever spans come before it.
        {"<span id=\"Title\">首页</span><span id=\"LaTime1\">2010-10-19 08:30</span>", "数据时间:2010-10-1908:30"},
        {"<span id=\"Other\">2010</span>", "网络出错，数据时间获取失败！"},
        {"", "网络出错，数据时间获取失败！"},
    };
    // Only the first "</span>" after the id ends the time; blanks inside are dropped, a missing
    // closing tag leaves just the prefix, and a missing id gives the failure caption.
    for (const auto& c : cases) EXPECT_EQ(dataTimeCaption(gbk(c.page)), gbk(c.caption)) << c.page;
    // The blanks that go are characters: a 0x20 after a lead byte is that character's second byte.
    EXPECT_EQ(dataTimeCaption("<span id=\"LaTime1\">\x81\x20 08 \xb0\xa1 </span>"), gbk("数据时间:") +
                                                                                        "\x81\x20"
                                                                                        "08\xb0\xa1");
}

// The end of the fetch, on the work file as the download left it.
class DataTimeEnd : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("kestrane-time-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::create_directories(dir_);
        settings_.runDirectory = dir_.string();
        // 42 is a position no handler sets, so a test can see that a failure left the bar alone.
        ui_.setPosition(Control::DataTimeProgress, 42);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void end(const std::string* file) {
        const std::string path = settings_.runDirectory + "/time.txt";
        if (file) std::ofstream(path, std::ios::binary) << *file;
        // The timer runs before the end so the test can tell the handler stopped it.
        ui_.setPeriod(Control::DataTimeTimer, 100);
        const DownloadOutcome outcome;
        // A default outcome with the task-ended code ends the fetch; the handler then reads
        // whatever the file holds.
        onTimeDownloadEvent(dataTime_, settings_, ui_, DownloadEvent{kEventTaskEnded, 0, 1, &outcome});
    }
    std::filesystem::path dir_;
    DownloadSettings settings_;
    TimeState dataTime_;
    HeadlessWindow ui_;
};

TEST_F(DataTimeEnd, ShownThenFileDeleted) {
    const std::string page = "<html><span id=\"LaTime1\">2010-10-19 08:30</span></html>";
    end(&page);
    EXPECT_EQ(ui_.caption(Control::DataTimeLabel), gbk("数据时间:2010-10-1908:30"));
    EXPECT_EQ(ui_.position(Control::DataTimeProgress), 100);
    EXPECT_EQ(ui_.period(Control::DataTimeTimer), 0);
    EXPECT_EQ(fileExists(settings_.runDirectory + "/time.txt"), 0);
}

TEST_F(DataTimeEnd, FailuresKeepProgressAndFile) {
    const std::string invalid = "<span id=\"LaTime1\">2010-10-19</span>\xff";
    const std::string empty;
    // Three failures: a page with a byte that does not convert, an empty file, and no file at all.
    for (const std::string* file : {&invalid, &empty, static_cast<const std::string*>(nullptr)}) {
        end(file);
        EXPECT_EQ(ui_.caption(Control::DataTimeLabel), gbk("网络出错，数据时间获取失败！"));
        EXPECT_EQ(ui_.position(Control::DataTimeProgress), 42);
        EXPECT_EQ(fileExists(settings_.runDirectory + "/time.txt"), file ? 1 : 0);  // it stays until the close
        // Removed here so the next case starts without a file.
        std::filesystem::remove(settings_.runDirectory + "/time.txt");
    }
}

TEST(DataTime, TickStartsTheFetchOnce) {
    TimeState dataTime;
    DownloadSettings settings;
    settings.siteUrl = "http://127.0.0.1:1";  // nothing listens there
    settings.runDirectory = std::filesystem::temp_directory_path().string();
    HeadlessWindow ui;
    // One retry after a 10 ms wait, so the refused connection ends the fetch quickly.
    setNetworkOptions(20480, 10, 1);
    prepareTimeTask(dataTime, settings, ui);
    EXPECT_EQ(dataTime.fetch.task.url, "http://127.0.0.1:1/index.aspx");
    EXPECT_EQ(dataTime.fetch.task.proxy, "");
    ui.setPeriod(Control::StartTimer, 1000);
    onDataTimeTick(dataTime, ui);
    // The tick stops the one-shot start timer, so the fetch cannot start twice.
    EXPECT_EQ(ui.period(Control::StartTimer), 0);
    EXPECT_EQ(ui.caption(Control::DataTimeLabel), gbk("获取数据时间中......"));
    // The failure caption appears only once the task has ended, so the test waits for the
    // downloader to go idle first.
    EXPECT_TRUE(dataTime.fetch.downloader.waitIdle(10000));
    EXPECT_EQ(ui.caption(Control::DataTimeLabel), gbk("网络出错，数据时间获取失败！"));
}

}  // namespace
}  // namespace kestrane
