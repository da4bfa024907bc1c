#include "cli/watch_list.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <unordered_set>

#include "cli/terminal.h"
#include "platform/converter.h"
#include "platform/files.h"

namespace kestrane::cli {

namespace {

constexpr size_t kLongestList = 1 << 20;  // far more plates than anyone watches

std::string trimmed(std::string s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.back())) s.pop_back();
    size_t from = 0;
    while (from < s.size() && blank(s[from])) ++from;
    return s.substr(from);
}

}  // namespace

std::string checkPlate(const Text& gbkCandidate, bool converted, Text& plate) {
    if (!converted) return "车牌号含有无法转换为GBK的字符";
    // A control character (a zero byte included) would go to the site escaped and into the history as a
    // plate nobody can type. In GBK no second byte is below 0x40, so a byte test finds exactly them.
    if (std::any_of(gbkCandidate.begin(), gbkCandidate.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return "车牌号含有控制字符";
    if (textLength(gbkCandidate) != 5) return "车牌号须为川E之后的5个字符（GBK共5个字节）";
    plate = toUpperCase(gbkCandidate);
    return {};
}

std::string watchListPath() {
#ifdef _WIN32
    const wchar_t* base = _wgetenv(L"APPDATA");
    if (!base || !*base) return {};
    return pathText(std::filesystem::path(base) / "Kestrane" / "plates");
#else
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        return std::string(xdg) + "/kestrane/plates";
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return {};
    return std::string(home) + "/.config/kestrane/plates";
#endif
}

bool readWatchList(const std::string& path, WatchList& out, std::string& error, const std::atomic<bool>* stop) {
    out = {};
    // A regular file only: a FIFO put in its place cannot hold the run up.
    Bytes text;
    switch (readRegularFile(path, kLongestList, text)) {
        case ReadStatus::Ok:
            break;
        case ReadStatus::TooLarge:
            error = "关注列表超过 1 MiB：" + path;
            return false;
        default:
            error = "无法读取关注列表 " + path;
            return false;
    }
    static const std::string kPrefix =
        "\xe5\xb7\x9d"
        "E";  // 川E
    std::unordered_set<Text> known;
    int number = 0;
    for (size_t from = 0; from < text.size() || number == 0;) {
        if (stop && *stop) {
            error = "读取关注列表时被中断";
            return false;
        }
        const size_t end = std::min(text.find('\n', from), text.size());
        std::string line = text.substr(from, end - from);
        from = end + 1;
        ++number;
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        line = trimmed(line);
        if (line.empty()) continue;
        if (line.compare(0, kPrefix.size(), kPrefix) == 0) line.erase(0, kPrefix.size());
        Text gbk;
        const bool converted = convertStrict("UTF-8", "GBK", line, gbk);
        Text plate;
        if (std::string problem = checkPlate(gbk, converted, plate); !problem.empty()) {
            // The line as it can be shown on a terminal: its control characters as blanks.
            out.problems.push_back("第 " + std::to_string(number) + " 行：" + problem + "：" + terminalSafe(line));
            continue;
        }
        if (known.insert(plate).second) out.plates.push_back(plate);
    }
    return true;
}

}  // namespace kestrane::cli
