#include "program/program.h"

#include <chrono>

#include "lookup/messages.h"
#include "platform/config.h"
#include "platform/files.h"
#include "platform/registry.h"

namespace kestrane {

namespace {
constexpr int32_t kKeyEnter = 13;

Text toLowerAscii(Text t) {
    for (char& c : t) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return t;
}
}  // namespace

std::unique_ptr<ProgramState> makeProgramState() {
    auto program = std::make_unique<ProgramState>();
    program->query = std::make_unique<QueryState>();
    program->time = std::make_unique<TimeState>();
    return program;
}

void releaseProgramState(std::unique_ptr<ProgramState>& program) {
    if (!program) return;
    // A handler still inside its gate uses its state (and the download settings): those stay, for the few
    // moments left before the process ends.
    const bool queryRunning = !program->query->fetch.gate->waitEmpty(0);
    const bool timeRunning = !program->time->fetch.gate->waitEmpty(0);
    if (queryRunning || timeRunning) {
        if (queryRunning) (void)program->query.release();
        if (timeRunning) (void)program->time.release();
        (void)program.release();
        return;
    }
    program->settings.runDirectory.clear();
    program->query.reset();  // its download first cancels a running transfer, waiting at most stopWaitMs
    program->settings.proxyHost.clear();
    program->settings.proxyPort.clear();
    program->time.reset();
    program.reset();
}

void onWindowCreated(ProgramState& program, WindowOps& ui) {
    program.settings.proxyEnabled = detectProxy(program.settings);
    applyNetworkOptions();
    program.time->fetch.totalBytes = 0;
    program.settings.siteUrl = siteAddress();
    program.settings.runDirectory = workDirectory(getRunDirectory());
    deleteFile(program.settings.runDirectory + kTimeWorkFile);
    deleteFile(program.settings.runDirectory + kQueryWorkFile);
    prepareTimeTask(*program.time, program.settings, ui);
    ui.setPeriod(Control::StartTimer, 1000);
    ui.setFocus(Control::PlateLabel);
}

bool onWindowDestroying(ProgramState& program, WindowOps&) {
    // Stop the downloads before anything they use goes: from now on their events reach nothing, and a
    // scrape that is running ends at its next record.
    PageFetch& query = program.query->fetch;
    PageFetch& time = program.time->fetch;
    const int32_t wait = std::max(query.task.stopWaitMs, time.task.stopWaitMs);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    stopPageFetch(query);
    stopPageFetch(time);
    auto left = [&] {
        return static_cast<int32_t>(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                   .count()));
    };
    query.downloader.waitIdle(left());
    time.downloader.waitIdle(left());
    // A handler that was already running when the gates closed finishes against a window that no
    // longer answers; wait for it too, within the same bound.
    const bool queryDone = query.gate->waitEmpty(left());
    const bool timeDone = time.gate->waitEmpty(left());
    deleteFile(program.settings.runDirectory + kTimeWorkFile);
    deleteFile(program.settings.runDirectory + kQueryWorkFile);
    return queryDone && timeDone;
}

void onPlateTextChanged(ProgramState& program, WindowOps& ui) {
    const int32_t length = textLength(ui.getText(Control::PlateEdit));
    ui.setDisabled(Control::QueryButton, (length == 5 && program.query->queryBusy == 0) ? 0 : 1);
}

void onPlateKeyDown(ProgramState& program, WindowOps& ui, int32_t keyCode, int32_t) {
    if (keyCode == kKeyEnter && ui.getDisabled(Control::QueryButton) == 0)
        startQuery(*program.query, program.settings, ui);
}

void onQueryClicked(ProgramState& program, WindowOps& ui) { startQuery(*program.query, program.settings, ui); }

void onOtherQueriesClicked(ProgramState& program, WindowOps& ui) {
    ui.shellOpen(kShellOpen, program.settings.siteUrl + "/t_Search.aspx");
    ui.setFocus(Control::PlateLabel);
}

void onHomePageClicked(ProgramState&, WindowOps& ui) {
    ui.shellOpen(kShellOpen, homePageAddress());
    ui.setFocus(Control::PlateLabel);
}

void onTimerTick(ProgramState& program, WindowOps& ui, Control timer) {
    switch (timer) {
        case Control::StartTimer:
            onDataTimeTick(*program.time, ui);
            break;
        case Control::DataTimeTimer:
            onDataTimeProgressTick(*program.time, ui);
            break;
        case Control::QueryTimer:
            onQueryProgressTick(*program.query, ui);
            break;
        default:
            break;
    }
}

int32_t detectProxy(DownloadSettings& settings) {
    static const Text kSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\";
    const RegistryView registry;  // one read for both values
    if (registry.number(kRegistryCurrentUser, kSettings + "ProxyEnable", 9) != 1) return 0;
    const Text servers =
        registry.text(kRegistryCurrentUser, kSettings + "ProxyServer", Text(msg::kNoProxyServer)) + ";";
    const int32_t httpEntry = findText(servers, "http=", 1);
    // The entry for http ("host:port", perhaps with a scheme), or a first entry without "=", which names
    // one proxy for all protocols.
    Text entry;
    if (httpEntry == -1) {
        entry = textMid(servers, 1, findText(servers, ";", 1) - 1);
        if (entry.find('=') != Text::npos) return 0;  // only other protocols' proxies
    } else {
        const int32_t entryEnd = findText(servers, ";", httpEntry);
        entry = textMid(servers, static_cast<int64_t>(httpEntry) + 5, static_cast<int64_t>(entryEnd) - httpEntry - 5);
    }
    // "http://" is what the downloads speak anyway; any other scheme (https, socks) names no proxy they
    // can use.
    constexpr std::string_view kHttp = "http://";
    if (entry.size() >= kHttp.size() && textEquals(toLowerAscii(entry.substr(0, kHttp.size())), kHttp)) {
        entry.erase(0, kHttp.size());
        if (!entry.empty() && entry.back() == '/') entry.pop_back();
    }
    if (entry.find('/') != Text::npos) return 0;
    // The port follows the last ":": a bracketed IPv6 host ("[::1]:8080") has colons of its own.
    const auto colon = entry.rfind(':');
    if (colon == Text::npos) return 0;
    const Text host = entry.substr(0, colon);
    const Text port = entry.substr(colon + 1);
    if (host.empty() || port.empty()) return 0;  // no usable proxy for http: go direct
    settings.proxyHost = host;
    settings.proxyPort = port;
    return 1;
}

}  // namespace kestrane
