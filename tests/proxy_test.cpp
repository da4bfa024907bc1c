// Downloads through a real proxy (tinyproxy on loopback) as the registry file names it, and direct
// when it names none, whatever the environment says.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "fixture_site.h"
#include "gbk.h"
#include "program/program.h"
#include "site_test.h"
#include "tests/headless_window.h"

namespace kestrane {
namespace {

using namespace std::chrono_literals;
using test::gbk;

// The proxy lives for the whole suite: it is created after the base suite's setup and deleted
// before the base suite's teardown, the reverse order of the two.
class ProxyTest : public test::SiteTest {
protected:
    static void SetUpTestSuite() {
        SiteTest::SetUpTestSuite();
        proxy = new test::TinyProxy();
    }
    static void TearDownTestSuite() {
        delete proxy;
        SiteTest::TearDownTestSuite();
    }
    void SetUp() override {
        setNetworkOptions(20480, 50, 1);
        site->reset();
        settings_.runDirectory = dir_.path();
        settings_.siteUrl = site->url();
    }
    // A query and the data time, to their ends.
    void queryAndDataTime() {
        ui_.setText(Control::PlateEdit, "A1234");
        startQuery(query_, settings_, ui_);
        prepareTimeTask(dataTime_, settings_, ui_);
        onDataTimeTick(dataTime_, ui_);
        // Polls every 10 ms for up to 20 s until the query, its download and the data-time
        // download are all idle. On timeout it falls through, and the caption checks below report
        // the failure.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while ((query_.queryBusy || query_.fetch.downloader.busy() || dataTime_.fetch.downloader.busy()) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(ui_.caption(Control::StatusLabel), gbk("川EA1234 共有:4条违章记录，合计扣:26分 大约罚款:200元"));
        EXPECT_EQ(ui_.caption(Control::DataTimeLabel), gbk("数据时间:2010-10-1908:30"));
    }

    static inline test::TinyProxy* proxy = nullptr;
    test::FixtureSite* site = &site_;
    test::TempDir dir_;
    DownloadSettings settings_;
    QueryState query_;
    TimeState dataTime_;
    HeadlessWindow ui_;
};

TEST_F(ProxyTest, RegistryProxyCarriesQueryAndDataTime) {
    test::RegistryFileScope registry(test::proxyRegistry(proxy->port()));
    settings_.proxyEnabled = detectProxy(settings_);
    ASSERT_EQ(settings_.proxyEnabled, 1);
    EXPECT_EQ(settings_.proxyText(), "127.0.0.1:" + std::to_string(proxy->port()));
    // The proxy is shared by the whole suite, so its log still holds earlier tests' lines. Only
    // the lines logged after this count are compared.
    const size_t before = proxy->requestLines().size();
    queryAndDataTime();
    auto lines = proxy->requestLines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    // The query and the data-time downloads run at once and may reach the proxy in either order.
    // Sorting fixes the order: "R_WeiFa" sorts before "index" because uppercase letters come
    // first.
    std::sort(lines.begin(), lines.end());
    ASSERT_EQ(lines.size(), 2u);
    // Through a proxy the request line carries the absolute URL, whereas a direct request starts
    // with "GET /".
    EXPECT_EQ(lines[0], "GET " + site->url() +
                            "/R_WeiFa.aspx?cbh=%e5%b7%9dEA1234%20&type=%e5%b0%8f%e5%9e%8b%e6%b1%bd%e8%bd%a6 HTTP/1.1");
    EXPECT_EQ(lines[1], "GET " + site->url() + "/index.aspx HTTP/1.1");
    EXPECT_EQ(site->requests().size(), 2u);  // and the proxy passed them on to the site
}

TEST_F(ProxyTest, NoRegistryProxyMeansDirectWhateverTheEnvironment) {
    test::RegistryFileScope registry("Windows Registry Editor Version 5.00\r\n");
    // Both spellings of the variable name a closed port, so any use of them would make the
    // downloads fail. Detection must still go only by the registry file.
    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(test::closedPort())).c_str(), 1);
    setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(test::closedPort())).c_str(), 1);
    settings_.proxyEnabled = detectProxy(settings_);
    EXPECT_EQ(settings_.proxyEnabled, 0);
    const size_t before = proxy->requestLines().size();
    queryAndDataTime();
    // The variables are removed only after the downloads, so those downloads ran with them set.
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    // No new lines in the proxy's log means neither download went through it.
    EXPECT_EQ(proxy->requestLines().size(), before);
    const auto requests = site->requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) EXPECT_EQ(r.line.rfind("GET /", 0), 0u) << r.line;  // origin form: direct
}

}  // namespace
}  // namespace kestrane
