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
#include <filesystem>
#include <functional>
#include <memory>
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
#include "cli/history.h"
#include "cli/history_report.h"
#include "cli/notify.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "cli/temp_dir.h"
#include "cli/terminal.h"
#include "cli/watch_list.h"
#include "datatime/data_time.h"
#include "lookup/messages.h"
#include "lookup/page.h"
#include "lookup/query.h"
#include "platform/config.h"
#include "platform/converter.h"
#include "platform/download.h"
#include "platform/files.h"
#include "platform/library_search.h"
#include "program/page_fetch.h"
#include "program/program.h"

namespace kestrane::cli {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitNetwork = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNewRecords = 3;  // --changes: some plate has records it did not have last time
#ifdef _WIN32
constexpr int kExitInterrupted = static_cast<int>(STATUS_CONTROL_C_EXIT);  // as Ctrl+C ends a console program
#else
constexpr int kExitInterrupted = 130;
#endif

// A page that came but is not valid UTF-8: no result page, so the query failed.
constexpr const char* kNotUtf8Kind = "notUtf8";
constexpr const char* kNotUtf8Cause = "页面不是有效的 UTF-8";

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

// A message to the user on standard error, in the terminal's encoding.
void printToStderr(const std::string& utf8) { writeTerminal(stderr, utf8ToTerminal(utf8)); }

int usageError(const std::string& message) {
    printToStderr("kestrane-query: " + message + "\n");
    printToStderr("用 --help 查看用法。\n");
    return kExitUsage;
}

int interruptedExit() {
    printToStderr("kestrane-query: 已中断\n");
    return kExitInterrupted;
}

// The records go to a table or to JSON as they come.
class Output {
public:
    // changesOnly: a table shows the changes, not the records.
    Output(bool json, const Text& plate, bool changesOnly = false) : changesOnly_(changesOnly) {
        if (json) json_.emplace(stdout, plate);
    }
    void add(const ViolationRecord& record) {
        if (json_) {
            json_->add(record);
        } else if (!changesOnly_) {
            table_.add(record);
        }
    }
    // The page was read: the records with the summary (and the no-record box's text). With changes,
    // a table gives the summary and the changes in place of the records; JSON adds them.
    void finish(const PageCounters& counters, const Text& summary, const PlateChanges* changes = nullptr,
                const std::string& historyError = {}) {
        if (json_) {
            std::string more = changes ? changesJson(*changes) : std::string();
            if (!historyError.empty()) {
                more += ",\"historyError\":";
                appendJsonString(more, historyError);
            }
            return json_->finish(counters, summary, more);
        }
        if (changes) {
            writeTerminal(stdout, toTerminal(summary) + "\n" + utf8ToTerminal(changesText(*changes)));
            return;
        }
        const Text box = counters.recordCount == 0 ? Text(msg::kNoRecordBoxText) : Text();
        writeTerminal(stdout, table_.format(summary, box));
    }
    // No page: the failure line and its cause on stderr, and the error object in JSON.
    void fail(const char* kind, int32_t httpStatus, const std::string& cause, const Text& failureLine) {
        writeTerminal(stderr, toTerminal(failureLine) + "\n");
        printToStderr("原因：" + cause + "\n");
        if (json_) json_->fail(kind, httpStatus, cause, failureLine);
    }

private:
    std::optional<JsonReport> json_;
    TableReport table_;
    bool changesOnly_;
};

int runPage(const Options& options, const Text& plate) {
    Text page;
    bool utf8 = true;
    switch (readPageText(options.pagePath, page, &utf8)) {
        case ReadStatus::Ok:
            break;
        case ReadStatus::NotRegular:
            return usageError("不是普通文件，不读取：" + options.pagePath);
        case ReadStatus::TooLarge:
            return usageError("文件超过 256 MiB，不读取：" + options.pagePath);
        default:
            return usageError("无法读取文件 " + options.pagePath);
    }
    Output output(options.json, plate);
    if (!utf8) {
        output.fail(kNotUtf8Kind, 0, kNotUtf8Cause,
                    concatText(msg::kNetworkFailureHead, plate, msg::kNetworkFailureTail));
        return kExitNetwork;
    }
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
DownloadSettings downloadSettings(const Options& options, const PrivateTempDir& work) {
    DownloadSettings settings;
    settings.runDirectory = work.path();
    settings.siteUrl = options.site.empty() ? siteAddress() : options.site;
    while (!settings.siteUrl.empty() && settings.siteUrl.back() == '/') settings.siteUrl.pop_back();
    if (!options.proxy.empty()) {
        settings.proxyEnabled = splitProxy(options.proxy, settings.proxyHost, settings.proxyPort) ? 1 : 0;
    } else {
        settings.proxyEnabled = detectProxy(settings);
    }
    NetworkOptions network;
    network.retryCount = options.retries;
    network.retryWaitMs = options.retryWaitSeconds * 1000;
    applyNetworkOptions(network);
    return settings;
}

// One page fetched to its end on the facility's thread; the caller waits, shows progress, and may stop it.
class Fetch {
public:
    // onEnd runs on the facility's thread with the outcome, inside the fetch's gate.
    Fetch(const DownloadSettings& settings, Text url, Text workFile,
          std::function<void(const DownloadOutcome&)> onEnd) {
        preparePageFetch(fetch_, settings, std::move(url), std::move(workFile),
                         [this, onEnd = std::move(onEnd)](const DownloadEvent& e) {
                             if (e.code == kEventResponseAccepted) {
                                 fetch_.totalBytes = e.value;
                                 started_ = true;
                             } else if (e.code == kEventTaskEnded) {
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
        // A signal may come while a short fetch ends, before any wait timed out.
        return interrupted ? End::Interrupted : End::Done;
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
        printToStderr("kestrane-query: 已中断\n");
    } else {
        printToStderr("kestrane-query: 超过 " + std::to_string(maxTimeSeconds) + " 秒仍未完成\n");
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

// Prints the site's data time; timeOut (when given) gets the time itself (UTF-8).
int runDataTime(const Options& options, std::string* timeOut = nullptr) {
    PrivateTempDir work;
    if (work.path().empty()) {
        printToStderr("kestrane-query: 无法创建临时目录\n");
        return kExitNetwork;
    }
    const DownloadSettings settings = downloadSettings(options, work);
    DataTimeResult result;
    Fetch fetch(settings, settings.siteUrl + "/index.aspx", settings.runDirectory + kTimeWorkFile,
                [&](const DownloadOutcome& outcome) {
                    result = finishDataTime(outcome, settings.runDirectory + kTimeWorkFile);
                });
    ProgressBar progress;
    bool handlerLeft = true;
    if (!fetch.start()) {
        writeTerminal(stderr, toTerminal(msg::kDataTimeFailure) + "\n");
        return kExitNetwork;
    }
    const Fetch::End end = fetch.wait(options.maxTimeSeconds, progress, handlerLeft);
    if (end != Fetch::End::Done) {
        return endEarly(
            end, handlerLeft, work,
            [&] {
                writeTerminal(stderr, toTerminal(msg::kDataTimeFailure) + "\n");
                printToStderr("原因：" + maxTimeCause(options.maxTimeSeconds) + "\n");
            },
            options.maxTimeSeconds);
    }
    if (!result.ok) {
        writeTerminal(stderr, toTerminal(result.line) + "\n");
        if (!result.download.ok()) printToStderr("原因：" + failureCause(result.download, fetch.limits()) + "\n");
        return kExitNetwork;
    }
    std::string_view time = result.line;
    if (time.substr(0, msg::kDataTimePrefix.size()) == msg::kDataTimePrefix)
        time.remove_prefix(msg::kDataTimePrefix.size());
    if (options.json) {
        // Every line of JSON output is one object: the data time too.
        std::string line = "{\"dataTime\":";
        appendJsonString(line, gbkToUtf8(time));
        writeTerminal(stdout, line + "}\n");
    } else {
        writeTerminal(stdout, toTerminal(result.line) + "\n");
    }
    if (timeOut) *timeOut = gbkToUtf8(time);
    return kExitOk;
}

// What the queries of one run share: the history, the site's data time, and how they went.
struct Session {
    History* history = nullptr;  // none with --no-history
    std::string dataTime;        // UTF-8; empty when not fetched
    bool anyNew = false;         // some plate has new records
};

// The query's records are stored, then shown (with the changes, when asked) and noticed.
int runLive(const Options& options, const Text& plate, Session& session) {
    PrivateTempDir work;
    if (work.path().empty()) {
        printToStderr("kestrane-query: 无法创建临时目录\n");
        return kExitNetwork;
    }
    const DownloadSettings settings = downloadSettings(options, work);
    const std::string workFile = settings.runDirectory + kQueryWorkFile;
    const std::string askedAt = utcNow();
    History* history = session.history;
    if (history) history->beginQuery();
    Output output(options.json, plate, options.changes);
    ProgressBar progress;
    QueryResult result;
    Text pageText;
    std::optional<Fetch> fetch;
    fetch.emplace(settings, queryUrl(settings.siteUrl, plate), workFile, [&](const DownloadOutcome& outcome) {
        progress.end();
        result = finishQuery(
            outcome, workFile,
            [&](ViolationRecord& r) {
                output.add(r);
                if (history) history->add(r);
            },
            pageText, fetch->stopFlag());
    });
    const Text failureLine = concatText(msg::kNetworkFailureHead, plate, msg::kNetworkFailureTail);
    if (!fetch->start()) {
        output.fail("other", 0, "无法开始下载", failureLine);
        return kExitNetwork;
    }
    bool handlerLeft = true;
    const Fetch::End end = fetch->wait(options.maxTimeSeconds, progress, handlerLeft);
    if (end != Fetch::End::Done) {
        return endEarly(
            end, handlerLeft, work,
            [&] { output.fail(kMaxTimeKind, 0, maxTimeCause(options.maxTimeSeconds), failureLine); },
            options.maxTimeSeconds);
    }
    if (result.kind == QueryResult::Kind::Failed) {
        output.fail(failureKind(result.download.result), result.download.httpStatus,
                    failureCause(result.download, fetch->limits()), failureLine);
        return kExitNetwork;
    }
    if (result.kind == QueryResult::Kind::NotUtf8) {
        output.fail(kNotUtf8Kind, 0, kNotUtf8Cause, failureLine);
        return kExitNetwork;
    }
    if (!history) {
        output.finish(result.counters, queryStatusLine(result, plate));
        return kExitOk;
    }
    // The last moment to stop without storing: after it the query is stored and shown whole.
    if (interrupted) return interruptedExit();
    PlateChanges changes;
    HistoryError storeError;
    const bool stored =
        history->store(plate, askedAt, session.dataTime, options.changes || options.notify, changes, storeError);
    std::string historyError;
    if (stored) {
        session.anyNew = session.anyNew || changes.addedCount > 0;
    } else if (interrupted) {
        return interruptedExit();  // while waiting for another run's lock: nothing stored
    } else {
        historyError = "无法存入历史记录：" + storeError.message;
    }
    output.finish(result.counters, queryStatusLine(result, plate), stored && options.changes ? &changes : nullptr,
                  historyError);
    if (!stored) {
        printToStderr("kestrane-query: " + historyError + "\n");
        return kExitNetwork;
    }
    // The history is stored already: a notice that cannot be shown loses nothing.
    std::string title, body;
    if (options.notify && !interrupted &&
        newRecordsNotice(gbkToUtf8(concatText(msg::kPlatePrefix, plate)), changes, title, body)) {
        if (const std::string problem = showDesktopNotice(title, body, interrupted); !problem.empty())
            printToStderr("kestrane-query: 无法发出桌面通知：" + problem + "\n");
    }
    return interrupted ? interruptedExit() : kExitOk;
}

// Waits between two plates' queries; false when interrupted meanwhile.
bool pauseBetweenPlates(int seconds) {
    for (int tenths = seconds * 10; tenths > 0 && !interrupted; --tenths)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !interrupted;
}

// The history file of --history, else the default place; empty when there is none.
std::string historyPath(const Options& options) {
    return options.historyPath.empty() ? defaultHistoryPath() : options.historyPath;
}

std::unique_ptr<History> openHistory(const std::string& path, int& status, History::Use use = History::Use::Write) {
    if (path.empty()) {
        printToStderr("kestrane-query: 找不到存放历史记录的位置（可用 --history 指定文件，或 --no-history）\n");
        status = kExitUsage;
        return nullptr;
    }
    HistoryError error;
    std::unique_ptr<History> history = History::open(path, error, use, &interrupted);
    if (!history && interrupted) {
        status = interruptedExit();  // while waiting for another run's lock
    } else if (!history) {
        printToStderr("kestrane-query: " + error.message + "\n");
        status = kExitUsage;
    }
    return history;
}

int runShowHistory(const Options& options, const Text& plate) {
    const std::string path = historyPath(options);
    const std::string name = gbkToUtf8(concatText(msg::kPlatePrefix, plate));
    PlateHistory stored;
    std::error_code ec;
    // Looking never makes a history file.
    if (!path.empty() && std::filesystem::exists(filePath(path), ec)) {
        int status = kExitOk;
        const std::unique_ptr<History> history = openHistory(path, status, History::Use::Read);
        if (!history) return status;
        HistoryError error;
        if (!history->read(plate, stored, error)) {
            printToStderr("kestrane-query: 无法读取历史记录：" + error.message + "\n");
            return kExitUsage;
        }
    }
    if (options.json) {
        writeUtf8(stdout, historyJson(name, stored));
    } else {
        writeTerminal(stdout, utf8ToTerminal(historyText(name, stored)));
    }
    return kExitOk;
}

// Every plate in turn, one request at a time, with a pause between them.
int runPlates(const Options& options, const std::vector<Text>& plates, bool dataTimeWanted, bool listFailed) {
    int status = kExitOk;
    Session session;
    std::unique_ptr<History> history;
    if (!options.noHistory) {
        history = openHistory(historyPath(options), status);
        if (!history) return status;
        session.history = history.get();
    }
    bool failed = listFailed;
    if (dataTimeWanted) {
        const int dataTimeStatus = runDataTime(options, &session.dataTime);
        if (dataTimeStatus == kExitInterrupted) return dataTimeStatus;
        // For the watch, the data time is only kept with the queries: a failure to get it is no failure of theirs.
        if (dataTimeStatus != kExitOk && options.dataTime) failed = true;
    }
    for (size_t i = 0; i < plates.size(); ++i) {
        if (interrupted) return interruptedExit();
        if (i > 0) {
            if (!pauseBetweenPlates(options.pauseSeconds)) return interruptedExit();
            if (!options.json) writeTerminal(stdout, "\n");
        }
        const int plateStatus = runLive(options, plates[i], session);
        if (plateStatus == kExitInterrupted) return plateStatus;
        if (plateStatus != kExitOk) failed = true;
    }
    if (failed) return kExitNetwork;
    return options.changes && session.anyNew ? kExitNewRecords : kExitOk;
}

// The results reached their destination: all of stdout was written.
int checkedOutput(int status) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        printToStderr(std::string("kestrane-query: 无法写出结果：") + std::strerror(errno) + "\n");
        return status == kExitOk ? kExitNetwork : status;
    }
    return status;
}

int runAll(int argc, char** argv);

// A signal at any moment ends the run with its status: one taken after the last look at the flag too.
int run(int argc, char** argv) {
#ifdef _WIN32
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#endif
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
#ifdef SIGHUP
    std::signal(SIGHUP, onInterrupt);
#endif
    const int status = runAll(argc, argv);
    return interrupted && status != kExitInterrupted ? interruptedExit() : status;
}

int runAll(int argc, char** argv) {
    initTerminal();
    Options options;
    if (const std::string problem = parseArguments(argc, argv, options); !problem.empty()) return usageError(problem);
    if (options.help) {
        writeTerminal(stdout, utf8ToTerminal(usageText()));
        return checkedOutput(kExitOk);
    }
    if (options.version) {
        std::fputs("kestrane-query " KESTRANE_VERSION "\n", stdout);
        return checkedOutput(kExitOk);
    }
    // A download loads libcurl and its libraries first: they load on a thread of their own meanwhile,
    // while the run gets ready.
    if (options.dataTime && options.plates.empty()) {
        const std::jthread preload(preloadDownloads);
        return checkedOutput(runDataTime(options));
    }
    auto plateOf = [](const std::string& arg, Text& plate) {
        Text gbk;
        const bool converted = argumentToGbk(arg, gbk);
        return checkPlate(gbk, converted, plate);
    };
    if (!options.showHistory.empty()) {
        Text plate;
        if (const std::string problem = plateOf(options.showHistory, plate); !problem.empty())
            return usageError(problem);
        return checkedOutput(runShowHistory(options, plate));
    }
    std::vector<Text> plates;
    for (const std::string& arg : options.plates) {
        Text plate;
        if (const std::string problem = plateOf(arg, plate); !problem.empty()) return usageError(problem);
        plates.push_back(plate);
    }
    if (!options.pagePath.empty()) return checkedOutput(runPage(options, plates.front()));
    bool listFailed = false;
    if (options.watch) {
        options.changes = options.notify = true;
        const std::string path = watchListPath();
        WatchList list;
        std::string error;
        if (path.empty() || !readWatchList(path, list, error, &interrupted)) {
            if (interrupted) return interruptedExit();
            return usageError(path.empty() ? std::string("找不到关注列表的位置") : error);
        }
        for (const std::string& problem : list.problems)
            printToStderr("kestrane-query: " + path + " " + problem + "\n");
        listFailed = !list.problems.empty();
        if (list.plates.empty()) {
            printToStderr("kestrane-query: 关注列表中没有车牌号：" + path + "\n");
            return listFailed ? kExitUsage : kExitOk;
        }
        plates = std::move(list.plates);
    }
    const std::jthread preload(preloadDownloads);
    return checkedOutput(runPlates(options, plates, options.dataTime || options.watch, listFailed));
}

}  // namespace
}  // namespace kestrane::cli

#ifdef _WIN32
// The arguments from the wide command line, as UTF-8: exact whatever the ANSI code page (the narrow
// argv holds only what that page can).
int main() {
    kestrane::restrictLibrarySearch();  // before anything loads a DLL by name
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
