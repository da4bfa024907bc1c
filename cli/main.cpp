// kestrane-query: looks up the violations of one "川E" small car from the command line, over the
// same core as the window.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// After windows.h: its shell part needs the types.
#include <shellapi.h>
#endif

#include "cli/failure.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "cli/temp_dir.h"
#include "cli/terminal.h"
#include "datatime/data_time.h"
#include "lookup/messages.h"
#include "lookup/page.h"
#include "lookup/query.h"
#include "platform/config.h"
#include "platform/download.h"
#include "program/page_fetch.h"
#include "program/program.h"

namespace kestrane::cli {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitNetwork = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

// Set by Ctrl+C, SIGTERM or a closed terminal (SIGHUP); a running scrape stops at its next record.
std::atomic<bool> interrupted{false};

extern "C" void onInterrupt(int) { interrupted = true; }

#ifdef _WIN32
// Ctrl+C and Ctrl+Break, and a closed console window, logoff or shutdown, which end the process once
// this returns: the handler's thread then waits, while the main thread removes the work folder and exits.
BOOL WINAPI onConsoleEvent(DWORD event) {
    interrupted = true;
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(10000);
    return TRUE;
}
#endif

void say(const std::string& utf8) { writeTerminal(stderr, utf8ToTerminal(utf8)); }

int usageError(const std::string& message) {
    say("kestrane-query: " + message + "\n");
    say("用 --help 查看用法。\n");
    return kExitUsage;
}

int interruptedExit() {
    say("kestrane-query: 已中断\n");
    return kExitInterrupted;
}

// The records go to a table or to JSON as they come.
class Output {
public:
    Output(bool json, const Text& plate) {
        if (json) json_.emplace(stdout, plate);
    }
    void add(const ViolationRecord& record) {
        if (json_) {
            json_->add(record);
        } else {
            table_.add(record);
        }
    }
    // The page was read: the records with the summary (and the no-record box's text).
    void finish(const PageCounters& counters, const Text& summary) {
        if (json_) return json_->finish(counters, summary);
        const Text box = counters.recordCount == 0 ? Text(msg::kNoRecordBoxText) : Text();
        writeTerminal(stdout, table_.format(summary, box));
    }
    // No page: the failure line and its cause on stderr, and the error object in JSON.
    void fail(const char* kind, int32_t httpStatus, const std::string& cause, const Text& failureLine) {
        writeTerminal(stderr, toTerminal(failureLine) + "\n");
        say("原因：" + cause + "\n");
        if (json_) json_->fail(kind, httpStatus, cause, failureLine);
    }

private:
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
    PageCounters counters;
    if (!scrapeViolationPage(
            page, [&](ViolationRecord& r) { output.add(r); }, counters, &interrupted)) {
        return interruptedExit();
    }
    output.finish(counters, pageSummary(plate, counters));
    return kExitOk;
}

// The site, the proxy (the option's, else the current user's settings), the network options and a
// private work folder.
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
    NetworkOptions network;
    network.retryCount = o.retries;
    network.retryWaitMs = o.retryWaitSeconds * 1000;
    applyNetworkOptions(network);
    return run;
}

// One page fetched to its end on the facility's thread; the caller waits, shows progress, and may stop it.
class Fetch {
public:
    // onEnd runs on the facility's thread with the outcome, inside the fetch's gate.
    Fetch(const RunState& run, Text url, Text workFile, std::function<void(const DownloadOutcome&)> onEnd) {
        preparePageFetch(fetch_, run, std::move(url), std::move(workFile),
                         [this, onEnd = std::move(onEnd)](const DownloadEvent& e) {
                             if (e.code == kEventStarted) {
                                 fetch_.totalBytes = e.value;
                                 started_ = true;
                             } else if (e.code == kEventEnded) {
                                 onEnd(e.outcome ? *e.outcome : DownloadOutcome{});
                             }
                             return 0;
                         });
    }
    bool start() { return addTask(fetch_.downloader, fetch_.task); }

    enum class End { Done, Interrupted, TimedOut };
    // Waits for the end and its handling, waking every 100 ms (the window's progress period) for the
    // progress. On an interruption or when the time is up, the fetch is stopped (a scrape stops at its
    // next record) and handlerLeft tells whether the end handling has returned within the stop wait.
    End wait(int maxTimeSeconds, ProgressBar& progress, bool& handlerLeft) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(maxTimeSeconds);
        handlerLeft = true;
        while (!fetch_.downloader.waitIdle(100)) {
            if (interrupted || std::chrono::steady_clock::now() >= deadline) {
                fetch_.stop = true;
                handlerLeft = fetch_.downloader.cancel(fetch_.task.stopWaitMs);
                progress.end();
                return interrupted ? End::Interrupted : End::TimedOut;
            }
            if (started_) progress.show(fetchProgress(fetch_));
        }
        progress.end();
        return End::Done;
    }
    const std::atomic<bool>* stopFlag() const { return &fetch_.stop; }
    Limits limits() const {
        return {fetch_.task.connectTimeoutMs, fetch_.task.sendTimeoutMs, fetch_.task.receiveTimeoutMs};
    }

private:
    PageFetch fetch_;
    std::atomic<bool> started_{false};
};

// After an interruption or the total time limit. When the end handling still runs, it uses what this
// process would free on the way out: the work folder goes, and the process ends at once.
int endEarly(Fetch::End end, bool handlerLeft, PrivateTempDir& work, const std::function<void()>& reportTimeout,
             int maxTimeSeconds) {
    if (end == Fetch::End::Interrupted) {
        say("kestrane-query: 已中断\n");
    } else {
        say("kestrane-query: 超过 " + std::to_string(maxTimeSeconds) + " 秒仍未完成\n");
    }
    const int status = end == Fetch::End::Interrupted ? kExitInterrupted : kExitNetwork;
    if (!handlerLeft) {
        work.remove();
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    }
    if (end == Fetch::End::TimedOut) reportTimeout();
    return status;
}

int runDataTime(const Options& o) {
    PrivateTempDir work;
    if (work.path().empty()) {
        say("kestrane-query: 无法创建临时目录\n");
        return kExitNetwork;
    }
    const RunState run = runState(o, work);
    DataTimeResult result;
    Fetch fetch(
        run, run.siteUrl + "/index.aspx", run.runDirectory + kTimeWorkFile,
        [&](const DownloadOutcome& outcome) { result = finishDataTime(outcome, run.runDirectory + kTimeWorkFile); });
    ProgressBar progress;
    bool handlerLeft = true;
    if (!fetch.start()) {
        writeTerminal(stderr, toTerminal(msg::kDataTimeFailure) + "\n");
        return kExitNetwork;
    }
    const Fetch::End end = fetch.wait(o.maxTimeSeconds, progress, handlerLeft);
    if (end != Fetch::End::Done) {
        return endEarly(
            end, handlerLeft, work,
            [&] {
                writeTerminal(stderr, toTerminal(msg::kDataTimeFailure) + "\n");
                say("原因：" + maxTimeCause(o.maxTimeSeconds) + "\n");
            },
            o.maxTimeSeconds);
    }
    if (!result.ok) {
        writeTerminal(stderr, toTerminal(result.line) + "\n");
        if (!result.download.ok()) say("原因：" + failureCause(result.download, fetch.limits()) + "\n");
        return kExitNetwork;
    }
    writeTerminal(stdout, toTerminal(result.line) + "\n");
    return kExitOk;
}

int runLive(const Options& o, const Text& plate) {
    PrivateTempDir work;
    if (work.path().empty()) {
        say("kestrane-query: 无法创建临时目录\n");
        return kExitNetwork;
    }
    const RunState run = runState(o, work);
    const std::string workFile = run.runDirectory + kQueryWorkFile;
    Output output(o.json, plate);
    ProgressBar progress;
    QueryResult result;
    Text pageText;
    std::optional<Fetch> fetch;
    fetch.emplace(run, queryUrl(run.siteUrl, plate), workFile, [&](const DownloadOutcome& outcome) {
        progress.end();
        result = finishQuery(
            outcome, workFile, [&](ViolationRecord& r) { output.add(r); }, pageText, fetch->stopFlag());
    });
    const Text failureLine = concatText(msg::kNetworkFailureHead, plate, msg::kNetworkFailureTail);
    if (!fetch->start()) {
        output.fail("other", 0, "无法开始下载", failureLine);
        return kExitNetwork;
    }
    bool handlerLeft = true;
    const Fetch::End end = fetch->wait(o.maxTimeSeconds, progress, handlerLeft);
    if (end != Fetch::End::Done) {
        return endEarly(
            end, handlerLeft, work, [&] { output.fail(kMaxTimeKind, 0, maxTimeCause(o.maxTimeSeconds), failureLine); },
            o.maxTimeSeconds);
    }
    if (result.kind == QueryResult::Kind::Failed) {
        output.fail(failureKind(result.download.result), result.download.httpStatus,
                    failureCause(result.download, fetch->limits()), failureLine);
        return kExitNetwork;
    }
    output.finish(result.counters, queryStatusLine(result, plate));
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
        writeTerminal(stdout, utf8ToTerminal(usageText()));
        return checkedOutput(kExitOk);
    }
    if (o.version) {
        std::fputs("kestrane-query " KESTRANE_VERSION "\n", stdout);
        return checkedOutput(kExitOk);
    }
#ifdef _WIN32
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#endif
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
#ifdef SIGHUP
    std::signal(SIGHUP, onInterrupt);
#endif
    // A download loads libcurl and its libraries first: they load on a thread of their own meanwhile,
    // while the run gets ready.
    if (o.dataTime) {
        const std::jthread preload(preloadDownloads);
        return checkedOutput(runDataTime(o));
    }
    Text plate;
    if (!argumentToGbk(o.plate, plate)) return usageError("车牌号含有无法转换为GBK的字符");
    if (textLength(plate) != 5) return usageError("车牌号须为川E之后的5个字符（GBK共5个字节）");
    plate = toUpperCase(plate);
    if (!o.pagePath.empty()) return checkedOutput(runPage(o, plate));
    const std::jthread preload(preloadDownloads);
    return checkedOutput(runLive(o, plate));
}

}  // namespace
}  // namespace kestrane::cli

#ifdef _WIN32
// The arguments from the wide command line, as UTF-8: exact whatever the ANSI code page (the narrow
// argv holds only what that page can).
int main() {
    int argc = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!wide) return 2;
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        const int len = static_cast<int>(wcslen(wide[i]));
        const int n = len ? WideCharToMultiByte(CP_UTF8, 0, wide[i], len, nullptr, 0, nullptr, nullptr) : 0;
        std::string arg(static_cast<size_t>(n > 0 ? n : 0), '\0');
        if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide[i], len, arg.data(), n, nullptr, nullptr);
        args.push_back(std::move(arg));
    }
    LocalFree(wide);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return kestrane::cli::run(argc, argv.data());
}
#else
int main(int argc, char** argv) { return kestrane::cli::run(argc, argv); }
#endif
