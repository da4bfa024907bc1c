// kestrane-query: looks up the violations of one "川E" small car from the command line, over the
// same core as the window.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "cli/report.h"
#include "cli/terminal.h"
#include "lookup/page.h"
#include "lookup/scraper.h"
#include "platform/files.h"
#include "platform/headless_window.h"

namespace kestrane::cli {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;

const char* const kUsage =
    "用法: kestrane-query [--json] --page 文件 车牌号\n"
    "\n"
    "查询车牌以\"川E\"开头的小型汽车的交通违章记录。\n"
    "车牌号是\"川E\"之后的五个字符（按GBK计五个字节，例如 A1234）。\n"
    "\n"
    "选项:\n"
    "  --page 文件   读取已下载的查询结果页（UTF-8），不联网\n"
    "  --json        以JSON格式输出结果\n"
    "  --help        显示本帮助\n";

struct Options {
    bool json = false;
    bool help = false;
    std::string pagePath;
    std::string plate;
};

void say(const std::string& utf8) { std::fputs(utf8ToTerminal(utf8).c_str(), stderr); }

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
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--page") {
            if (++i >= argc) return "--page 后缺少文件名";
            o.pagePath = argv[i];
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
    if (!plateSeen) return "缺少车牌号";
    if (o.pagePath.empty()) return "缺少 --page 文件";
    return {};
}

bool readable(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return false;
    return std::ifstream(path, std::ios::binary).good();
}

int run(int argc, char** argv) {
    initTerminal();
    Options o;
    if (const std::string problem = parseArguments(argc, argv, o); !problem.empty()) return usageError(problem);
    if (o.help) {
        std::fputs(utf8ToTerminal(kUsage).c_str(), stdout);
        return kExitOk;
    }
    Text plate;
    if (!argumentToGbk(o.plate, plate)) return usageError("车牌号含有无法转换为GBK的字符");
    if (textLength(plate) != 5) return usageError("车牌号须为川E之后的5个字符（GBK共5个字节）");
    plate = toUpperCase(plate);
    if (!readable(o.pagePath)) return usageError("无法读取文件 " + o.pagePath);

    std::optional<JsonReport> json;
    TableReport table;
    if (o.json) json.emplace(stdout, plate);
    StreamingWindow ui([&](const HeadlessWindow::Row& record) {
        if (json) {
            json->add(record);
        } else {
            table.add(record);
        }
    });
    ui.setText(Control::编辑框1, plate);
    Text page;
    {
        const FileView raw(o.pagePath);
        page = pageTextFromBytes(raw.bytes());
    }
    PageCounters counters;
    parseViolationPage(page, ui, counters);
    ui.finish();
    if (json) {
        json->finish(ui, counters);
    } else {
        const std::string out = table.format(ui);
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
    return kExitOk;
}

}  // namespace
}  // namespace kestrane::cli

int main(int argc, char** argv) { return kestrane::cli::run(argc, argv); }
