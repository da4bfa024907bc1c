// kestrane-query: looks up the violations of one "川E" small car from the command line, over the
// same core as the window.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include "cli/report.h"
#include "cli/terminal.h"
#include "datatime/data_time.h"
#include "lookup/messages.h"
#include "lookup/page.h"
#include "lookup/query.h"
#include "lookup/scraper.h"
#include "platform/config.h"
#include "platform/converter.h"
#include "platform/files.h"
#include "program/program.h"
#include "tests/headless_window.h"

namespace kestrane::cli {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitNetwork = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;
constexpr int kDefaultMaxTimeSeconds = 120;
constexpr int kLongestMaxTimeSeconds = 7 * 24 * 3600;

const char* const kUsage =
    "用法: kestrane-query [--json] [--site 网址] [--proxy 主机:端口] [--max-time 秒] 车牌号\n"
    "      kestrane-query [--json] --page 文件 车牌号\n"
    "      kestrane-query [--site 网址] [--proxy 主机:端口] [--max-time 秒] --data-time\n"
    "\n"
    "查询车牌以\"川E\"开头的小型汽车的交通违章记录。\n"
    "车牌号是\"川E\"之后的五个字符（按GBK计五个字节，例如 A1234）。\n"
    "\n"
    "选项:\n"
    "  --site 网址        交警网站的地址（如 http://主机），默认取环境变量 KESTRANE_SITE_URL\n"
    "  --proxy 主机:端口  经由此HTTP代理下载（默认取当前用户注册表文件中的代理设置）\n"
    "  --data-time        显示网站的数据时间\n"
    "  --max-time 秒      下载最多用时（默认 120 秒），超时按网络出错处理\n"
    "  --page 文件        读取已下载的查询结果页（UTF-8，普通文件，至多 256 MiB），不联网\n"
    "  --json             以JSON格式输出结果\n"
    "  --help             显示本帮助\n"
    "\n"
    "退出码: 0 已读到结果页；1 网络出错或无法写出结果；2 用法错误或文件无法读取；\n"
    "        130 被中断。\n";

struct Options {
    bool json = false;
    bool help = false;
    bool dataTime = false;
    std::string pagePath;
    std::string site;
    std::string proxy;
    std::string plate;
    int maxTimeSeconds = kDefaultMaxTimeSeconds;  // the whole download, retries included
};

// Set by Ctrl+C, SIGTERM or a closed terminal (SIGHUP); a running scrape stops at its next record.
std::atomic<bool> interrupted{false};

extern "C" void onInterrupt(int) { interrupted = true; }

// "host:port", or "http://host:port" (a trailing "/" allowed): the proxy's host and port.
bool splitProxy(std::string proxy, std::string& host, std::string& port) {
    constexpr std::string_view kHttp = "http://";
    if (proxy.size() >= kHttp.size() && std::equal(kHttp.begin(), kHttp.end(), proxy.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        })) {
        proxy.erase(0, kHttp.size());
        if (!proxy.empty() && proxy.back() == '/') proxy.pop_back();
    }
    const auto colon = proxy.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == proxy.size()) return false;
    if (proxy.find_first_of("/@") != std::string::npos) return false;
    host = proxy.substr(0, colon);
    port = proxy.substr(colon + 1);
    return true;
}

void say(const std::string& utf8) { std::fputs(utf8ToTerminal(utf8).c_str(), stderr); }

int interruptedExit() {
    say("kestrane-query: 已中断\n");
    return kExitInterrupted;
}

int usageError(const std::string& message) {
    say("kestrane-query: " + message + "\n");
    say("用 --help 查看用法。\n");
    return kExitUsage;
}

// Returns an empty string when the arguments are good, else what is wrong with them.
std::string parseArguments(int argc, char** argv, Options& o) {
    bool plateSeen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--json") {
            o.json = true;
        } else if (a == "--data-time") {
            o.dataTime = true;
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--page" || a == "--site" || a == "--proxy") {
            if (++i >= argc) return a + " 后缺少参数";
            (a == "--page" ? o.pagePath : a == "--site" ? o.site : o.proxy) = argv[i];
        } else if (a == "--max-time") {
            if (++i >= argc) return a + " 后缺少参数";
            const std::string v = argv[i];
            if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(v) < 1 || std::stoi(v) > kLongestMaxTimeSeconds) {
                return "--max-time 须为 1 到 " + std::to_string(kLongestMaxTimeSeconds) + " 之间的秒数：" + v;
            }
            o.maxTimeSeconds = std::stoi(v);
        } else if (a.size() > 1 && a[0] == '-' && a != "--") {
            return "未知选项 " + a;
        } else {
            if (a == "--" && ++i >= argc) break;
            if (plateSeen) return "多余的参数 " + std::string(argv[i]);
            o.plate = argv[i];
            plateSeen = true;
        }
    }
    if (o.help) return {};
    if (o.dataTime && (plateSeen || !o.pagePath.empty() || o.json))
        return "--data-time 不与车牌号、--page、--json 同用";
    if (!plateSeen && !o.dataTime) return "缺少车牌号";
    if (!o.pagePath.empty() && (!o.site.empty() || !o.proxy.empty())) return "--page 不能与 --site、--proxy 同用";
    if (!o.site.empty()) {
        const auto scheme = o.site.find("://");
        if (scheme == std::string::npos ||
            (o.site.compare(0, scheme, "http") != 0 && o.site.compare(0, scheme, "https") != 0) ||
            o.site.size() == scheme + 3) {
            return "网址须形如 http://主机[:端口]：" + o.site;
        }
    }
    if (!o.proxy.empty()) {
        std::string host;
        std::string port;
        if (!splitProxy(o.proxy, host, port)) return "代理须形如 主机:端口：" + o.proxy;
    }
    return {};
}

// Where temporary folders go: $TMPDIR when it names a directory, else the system's temporary directory;
// never the current directory. Empty when there is none.
std::filesystem::path temporaryBase() {
    namespace fs = std::filesystem;
    std::error_code ec;
#ifdef _WIN32
    const fs::path p = fs::temp_directory_path(ec);
    return (!ec && p.is_absolute() && fs::is_directory(p, ec)) ? p : fs::path();
#else
    for (const char* candidate : std::initializer_list<const char*>{std::getenv("TMPDIR"), "/tmp", "/var/tmp"}) {
        if (!candidate || candidate[0] != '/') continue;
        if (fs::is_directory(candidate, ec)) return candidate;
    }
    return {};
#endif
}

// A directory of our own for the work file, readable by no one else, removed with the object.
class PrivateTempDir {
public:
    PrivateTempDir() {
        namespace fs = std::filesystem;
        const fs::path base = temporaryBase();
        if (base.empty()) return;
        std::random_device rd;
        std::error_code ec;
        for (int i = 0; i < 100 && path_.empty(); ++i) {
            const fs::path p = base / ("kestrane-" + std::to_string(rd()));
            if (fs::create_directory(p, ec)) {
                fs::permissions(p, fs::perms::owner_all, ec);
                path_ = p.string();
            }
        }
    }
    ~PrivateTempDir() { remove(); }
    void remove() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
        path_.clear();
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The results go to stdout; a progress bar on stderr (a terminal only) while the page downloads.
class Output {
public:
    Output(bool json, const Text& plate) : progress_(isatty(fileno(stderr)) != 0) {
        if (json) json_.emplace(stdout, plate);
    }
    void add(const HeadlessWindow::Row& record) {
        endProgress();
        if (json_) {
            json_->add(record);
        } else {
            table_.add(record);
        }
    }
    void finish(const StreamingWindow& ui, const PageCounters& counters) {
        endProgress();
        if (json_) {
            json_->finish(ui, counters);
        } else {
            const std::string out = table_.format(ui);
            std::fwrite(out.data(), 1, out.size(), stdout);
        }
    }
    void showProgress(int percent) {
        std::lock_guard lock(mutex_);
        if (!progress_) return;
        constexpr int kWidth = 40;
        const int filled = std::clamp(percent, 0, 100) * kWidth / 100;
        std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(static_cast<size_t>(filled), '#').c_str(),
                     std::string(static_cast<size_t>(kWidth - filled), '.').c_str(), std::clamp(percent, 0, 100));
        std::fflush(stderr);
        shown_ = true;
    }
    void endProgress() {
        std::lock_guard lock(mutex_);
        if (shown_) std::fputs("\r\x1b[K", stderr);
        shown_ = false;
        progress_ = false;
    }

private:
    std::mutex mutex_;
    bool progress_;
    bool shown_ = false;
    std::optional<JsonReport> json_;
    TableReport table_;
};

int runPage(const Options& o, const Text& plate) {
    Text page;
    switch (readPageText(o.pagePath, page)) {
        case ReadStatus::Ok:
            break;
        case ReadStatus::NotRegular:
            return usageError("不是普通文件，不读取：" + o.pagePath);
        case ReadStatus::TooLarge:
            return usageError("文件超过 256 MiB，不读取：" + o.pagePath);
        default:
            return usageError("无法读取文件 " + o.pagePath);
    }
    Output output(o.json, plate);
    StreamingWindow ui([&](const HeadlessWindow::Row& record) { output.add(record); });
    ui.setText(Control::PlateEdit, plate);
    PageCounters counters;
    if (!parseViolationPage(page, ui, counters, &interrupted)) return interruptedExit();
    ui.finish();
    output.finish(ui, counters);
    return kExitOk;
}

// The site, the proxy (the option's, else the current user's settings) and a private work folder.
RunState runState(const Options& o, const PrivateTempDir& work) {
    RunState run;
    run.runDirectory = work.path();
    run.siteUrl = o.site.empty() ? siteAddress() : o.site;
    while (!run.siteUrl.empty() && run.siteUrl.back() == '/') run.siteUrl.pop_back();
    if (!o.proxy.empty()) {
        run.proxyEnabled = splitProxy(o.proxy, run.proxyHost, run.proxyPort) ? 1 : 0;
    } else {
        run.proxyEnabled = detectProxy(run);
    }
    setNetworkOptions(20480, 0, 3);
    return run;
}

// Waits for a download and its end handling, waking every 100 ms (the window's progress period) for
// tick(). Stops it when the user interrupts or the time is up: then the handler, if one runs, is asked
// to stop at its next record, and the wait ends once it has returned (true), or after its stop wait
// (false: it still uses the state, which must then not be freed).
enum class Wait { Done, Interrupted, TimedOut };
Wait waitForTask(Download& d, std::atomic<bool>& stop, int32_t stopWaitMs, int maxTimeSeconds,
                 const std::function<bool()>& busy, const std::function<void()>& tick, bool& handlerLeft) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(maxTimeSeconds);
    handlerLeft = true;
    while (!d.waitIdle(100) || busy()) {
        const bool timeUp = std::chrono::steady_clock::now() >= deadline;
        if (interrupted || timeUp) {
            stop = true;
            handlerLeft = d.cancel(stopWaitMs);
            return interrupted ? Wait::Interrupted : Wait::TimedOut;
        }
        tick();
    }
    return Wait::Done;
}

// Leaves after an interruption. When a handler is still running, it still uses what this process
// would free on the way out: the work folder goes, and the process ends at once.
[[noreturn]] void leaveNow(PrivateTempDir& work, int status) {
    work.remove();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

int runDataTime(const Options& o) {
    PrivateTempDir work;
    if (work.path().empty()) {
        say("kestrane-query: 无法创建临时目录\n");
        return kExitNetwork;
    }
    const RunState run = runState(o, work);
    HeadlessWindow ui;
    TimeState t;
    prepareTimeTask(t, run, ui);
    onDataTimeTick(t, ui);
    bool handlerLeft = true;
    const Wait w = waitForTask(
        t.timeDownloader, t.stop, t.timeTask.stopWaitMs, o.maxTimeSeconds, [] { return false; }, [] {}, handlerLeft);
    if (w == Wait::Interrupted) {
        say("kestrane-query: 已中断\n");
        if (!handlerLeft) leaveNow(work, kExitInterrupted);
        return kExitInterrupted;
    }
    if (w == Wait::TimedOut) {
        say("kestrane-query: 超过 " + std::to_string(o.maxTimeSeconds) + " 秒仍未完成\n");
        if (!handlerLeft) leaveNow(work, kExitNetwork);
        std::fputs((toTerminal(msg::kDataTimeFailure) + "\n").c_str(), stderr);
        return kExitNetwork;
    }
    const Text caption = ui.caption(Control::DataTimeLabel);
    const bool ok = caption.starts_with(msg::kDataTimePrefix);
    std::fputs((toTerminal(caption) + "\n").c_str(), ok ? stdout : stderr);
    return ok ? kExitOk : kExitNetwork;
}

int runLive(const Options& o, const Text& plate) {
    PrivateTempDir work;
    if (work.path().empty()) {
        say("kestrane-query: 无法创建临时目录\n");
        return kExitNetwork;
    }
    const RunState run = runState(o, work);

    Output output(o.json, plate);
    StreamingWindow ui([&](const HeadlessWindow::Row& record) { output.add(record); });
    ui.setText(Control::PlateEdit, plate);
    QueryState q;
    startQuery(q, run, ui);
    bool handlerLeft = true;
    const Wait w = waitForTask(
        q.queryDownloader, q.stop, q.queryTask.stopWaitMs, o.maxTimeSeconds, [&] { return q.queryBusy != 0; },
        [&] {
            if (ui.period(Control::QueryTimer) > 0) {
                onQueryProgressTick(q, ui);
                output.showProgress(ui.position(Control::QueryProgress));
            }
        },
        handlerLeft);
    output.endProgress();
    if (w == Wait::Interrupted) {
        say("kestrane-query: 已中断\n");
        if (!handlerLeft) leaveNow(work, kExitInterrupted);
        return kExitInterrupted;
    }
    if (w == Wait::TimedOut) {
        say("kestrane-query: 超过 " + std::to_string(o.maxTimeSeconds) + " 秒仍未完成\n");
        if (!handlerLeft) leaveNow(work, kExitNetwork);
        std::fputs((toTerminal(concatText(msg::kNetworkFailureHead, plate, msg::kNetworkFailureTail)) + "\n").c_str(),
                   stderr);
        return kExitNetwork;
    }
    const Text status = ui.caption(Control::StatusLabel);
    if (status.starts_with(msg::kNetworkFailureHead)) {
        std::fputs((toTerminal(status) + "\n").c_str(), stderr);
        return kExitNetwork;
    }
    ui.finish();
    output.finish(ui, q.counters);
    return kExitOk;
}

// The results reached their destination: all of stdout was written.
int checkedOutput(int status) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        say(std::string("kestrane-query: 无法写出结果：") + std::strerror(errno) + "\n");
        return status == kExitOk ? kExitNetwork : status;
    }
    return status;
}

int run(int argc, char** argv) {
    initTerminal();
    Options o;
    if (const std::string problem = parseArguments(argc, argv, o); !problem.empty()) return usageError(problem);
    if (o.help) {
        std::fputs(utf8ToTerminal(kUsage).c_str(), stdout);
        return checkedOutput(kExitOk);
    }
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
#ifdef SIGHUP
    std::signal(SIGHUP, onInterrupt);
#endif
    if (o.dataTime) return checkedOutput(runDataTime(o));
    Text plate;
    if (!argumentToGbk(o.plate, plate)) return usageError("车牌号含有无法转换为GBK的字符");
    if (textLength(plate) != 5) return usageError("车牌号须为川E之后的5个字符（GBK共5个字节）");
    plate = toUpperCase(plate);
    return checkedOutput(o.pagePath.empty() ? runLive(o, plate) : runPage(o, plate));
}

}  // namespace
}  // namespace kestrane::cli

int main(int argc, char** argv) { return kestrane::cli::run(argc, argv); }
