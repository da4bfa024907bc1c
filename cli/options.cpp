/*
 * Parses kestrane-query's arguments against one static table of options, each row holding the long
 * and short name, the argument's name, the help line and a lambda that stores the value into
 * Options and returns an error text. parseArguments walks argv, looks each word up with
 * findOption, passes the entry's lambda the following word when the option takes one, and collects
 * all other words as plates. Only after every word is read does checkCombination reject options
 * that contradict each other. usageText builds the help from the same table, so a row added there
 * is both parsed and listed. Every error comes back as UTF-8 text, an empty string meaning
 * success.
 */
#include "cli/options.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <string_view>

namespace kestrane::cli {

namespace {

// A whole number of seconds or a count, first..last; false when the text is none.
bool readCount(const std::string& text, int first, int last, int& out) {
    // Only 1 to 9 decimal digits pass, so std::stoi never sees a sign, a blank or a number beyond
    // int's range (999999999 fits); "-1" or "+5" fail here rather than at the range check.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const int v = std::stoi(text);
    // out is left untouched on any failure, so the default in Options stays; for example "0" given
    // to --max-time, whose first is 1, returns false.
    if (v < first || v > last) return false;
    out = v;
    return true;
}

bool validSite(const std::string& site) {
    const auto scheme = site.find("://");
    return scheme != std::string::npos &&
           (site.compare(0, scheme, "http") == 0 || site.compare(0, scheme, "https") == 0) && site.size() > scheme + 3;
}

// One row of the table: an empty argument marks a flag that consumes no following word, and apply
// runs after parseArguments has fetched the argument.
struct Option {
    std::string_view longName;
    char shortName;
    std::string_view argument;  // empty for a flag
    std::string_view help;
    // Takes the argument (or nothing, for a flag); returns what is wrong with it, or an empty string.
    std::function<std::string(Options&, const std::string&)> apply;
};

#ifdef _WIN32
// The hint macros are pasted into help strings by adjacent-literal concatenation, so they must
// stay string literals.
#define KESTRANE_HISTORY_HINT "%LOCALAPPDATA%\\Kestrane\\history.sqlite3"
#define KESTRANE_WATCH_HINT "%APPDATA%\\Kestrane\\plates"
#define KESTRANE_INTERRUPTED_HINT "\n        0xC000013A（即 -1073741510）被 Ctrl+C 中断"
#else
#define KESTRANE_HISTORY_HINT "$XDG_DATA_HOME/kestrane/history.sqlite3"
#define KESTRANE_WATCH_HINT "$XDG_CONFIG_HOME/kestrane/plates"
#define KESTRANE_INTERRUPTED_HINT "130 被中断"
#endif

// Builds "option rule：value", with the full-width colon the other messages use.
std::string badValue(std::string_view option, std::string_view rule, const std::string& value) {
    return std::string(option) + " " + std::string(rule) + "：" + value;
}

// A function-local static built on first use; the 17 in the type must be kept equal to the number
// of rows listed, and the row order is the order of the help lines.
const std::array<Option, 17>& optionTable() {
    static const std::array<Option, 17> table = {{
        {"--json", 'j', "", "以JSON格式输出结果",
         [](Options& options, const std::string&) {
             options.json = true;
             return std::string();
         }},
        {"--site", 's', "网址", "交警网站的地址（如 http://主机），默认取环境变量 KESTRANE_SITE_URL",
         [](Options& options, const std::string& argument) {
             // The site is stored before it is checked; a non-empty result stops parsing, so the
             // stored value is not used after a failure.
             options.site = argument;
             return validSite(argument) ? std::string() : "网址须形如 http://主机[:端口]：" + argument;
         }},
        {"--proxy", 'p', "主机:端口", "经由此HTTP代理下载（可写 http://主机:端口；默认取当前用户的代理设置）",
         [](Options& options, const std::string& argument) {
             // splitProxy only validates here: its host and port are discarded and the text as
             // given is kept.
             options.proxy = argument;
             std::string host, port;
             return splitProxy(argument, host, port) ? std::string() : "代理须形如 主机:端口：" + argument;
         }},
        {"--max-time", 'm', "秒", "下载最多用时（默认 120 秒，含重试），超时按网络出错处理",
         [](Options& options, const std::string& argument) {
             // The upper bound kLongestSeconds is one week, 7 × 24 × 3600 = 604800 seconds.
             return readCount(argument, 1, kLongestSeconds, options.maxTimeSeconds)
                        ? std::string()
                        : badValue("--max-time", "须为 1 到 " + std::to_string(kLongestSeconds) + " 之间的秒数",
                                   argument);
         }},
        {"--retries", 'r', "次数", "下载失败后重试的次数（默认 3，0 表示不重试）",
         [](Options& options, const std::string& argument) {
             return readCount(argument, 0, 100, options.retries) ? std::string()
                                                                 : badValue("--retries", "须为 0 到 100", argument);
         }},
        {"--retry-wait", 'w', "秒", "两次重试之间等待的秒数（默认 5）",
         [](Options& options, const std::string& argument) {
             return readCount(argument, 1, 3600, options.retryWaitSeconds)
                        ? std::string()
                        : badValue("--retry-wait", "须为 1 到 3600 秒", argument);
         }},
        {"--page", 'f', "文件", "读取已下载的查询结果页（UTF-8，普通文件，至多 256 MiB），不联网",
         [](Options& options, const std::string& argument) {
             options.pagePath = argument;
             return std::string();
         }},
        {"--data-time", 'd', "", "显示网站的数据时间",
         [](Options& options, const std::string&) {
             options.dataTime = true;
             return std::string();
         }},
        {"--pause", 'P', "秒", "查询多个车牌号时，两次查询之间等待的秒数（默认 1）",
         [](Options& options, const std::string& argument) {
             // Unlike --retry-wait, zero is allowed here, meaning no pause between plates.
             return readCount(argument, 0, 3600, options.pauseSeconds)
                        ? std::string()
                        : badValue("--pause", "须为 0 到 3600 秒", argument);
         }},
        {"--history", 'H', "文件", "历史记录文件（SQLite；默认 " KESTRANE_HISTORY_HINT "）",
         [](Options& options, const std::string& argument) {
             options.historyPath = argument;
             // An empty argument is rejected because an empty historyPath means the default place.
             return argument.empty() ? std::string("--history 须给出文件名") : std::string();
         }},
        {"--no-history", 'N', "", "不把这次的结果存入历史记录",
         [](Options& options, const std::string&) {
             options.noHistory = true;
             return std::string();
         }},
        {"--changes", 'c', "",
         "只列出与上次存下的查询相比新增（+）、再次列出（*）和不再列出（-）的记录；有新增时退出码为 3",
         [](Options& options, const std::string&) {
             options.changes = true;
             return std::string();
         }},
        {"--notify", 'n', "", "有新增记录时在桌面上发出通知（每个车牌号一条）",
         [](Options& options, const std::string&) {
             options.notify = true;
             return std::string();
         }},
        {"--watch", 'W', "", "查询关注列表 " KESTRANE_WATCH_HINT " 中的每个车牌号，同 --changes --notify",
         [](Options& options, const std::string&) {
             options.watch = true;
             return std::string();
         }},
        {"--show-history", 'S', "车牌号", "显示历史记录中存下的该车牌号的查询和记录，不联网",
         [](Options& options, const std::string& argument) {
             options.showHistory = argument;
             return std::string();
         }},
        {"--version", 'V', "", "显示版本",
         [](Options& options, const std::string&) {
             options.version = true;
             return std::string();
         }},
        {"--help", 'h', "", "显示本帮助",
         [](Options& options, const std::string&) {
             options.help = true;
             return std::string();
         }},
    }};
    return table;
}

// Matches the exact long name or a two-character "-x" short form; grouped short flags like "-jn"
// or "--name=value" match nothing and are reported as unknown options.
const Option* findOption(const std::string& a) {
    for (const Option& option : optionTable()) {
        if (a == option.longName || (a.size() == 2 && a[0] == '-' && a[1] == option.shortName)) return &option;
    }
    return nullptr;
}

// The combinations that make no sense.
std::string checkCombination(const Options& options) {
    // Help and version override every other check, so "--help --page x" still parses without
    // error.
    if (options.help || options.version) return {};
    const bool plates = !options.plates.empty();
    const bool page = !options.pagePath.empty();
    // With --show-history, only --history and --json may accompany it among the options checked;
    // site, proxy and the timing options are not checked here.
    if (!options.showHistory.empty()) {
        if (plates || options.watch || page || options.dataTime || options.changes || options.notify ||
            options.noHistory)
            return "--show-history 只与 --history、--json 同用";
        return {};
    }
    // The rules are tried in order and the first one that fails gives the message.
    if (options.dataTime && (page || options.json)) return "--data-time 不与 --page、--json 同用";
    if (options.watch && plates) return "--watch 不与车牌号同用（车牌号写在关注列表里）";
    // Plates are needed unless --data-time (which runs without them) or --watch (which reads them
    // from its list) is given.
    if (!plates && !options.dataTime && !options.watch) return "缺少车牌号";
    if (page && (!options.site.empty() || !options.proxy.empty())) return "--page 不能与 --site、--proxy 同用";
    if (page && options.plates.size() > 1) return "--page 只能与一个车牌号同用";
    if (page && (options.changes || options.notify || options.watch || !options.historyPath.empty()))
        return "--page 不存入历史记录，不能与 --changes、--notify、--watch、--history 同用";
    if (options.noHistory && (options.changes || options.notify || options.watch || !options.historyPath.empty()))
        return "--no-history 不能与 --changes、--notify、--watch、--history 同用";
    return {};
}

}  // namespace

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

// Words are taken left to right and the first error ends parsing; a repeated option overwrites its
// earlier value.
std::string parseArguments(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (const Option* option = findOption(a)) {
            std::string value;
            if (!option->argument.empty()) {
                // An option that takes an argument always consumes the next word, even one
                // starting with "-", so "--page --json" names a file "--json".
                if (++i >= argc) return a + " 后缺少参数";
                value = argv[i];
            }
            if (std::string problem = option->apply(options, value); !problem.empty()) return problem;
        } else if (a.size() > 1 && a[0] == '-' && a != "--") {
            return "未知选项 " + a;
        } else {
            // After "--" every remaining word is a plate, even one that looks like an option.
            if (a == "--") {
                for (++i; i < argc; ++i) options.plates.emplace_back(argv[i]);
                break;
            }
            options.plates.push_back(a);
        }
    }
    // Combinations are checked only after all words are read, so the order of the options does not
    // affect them.
    return checkCombination(options);
}

std::string usageText() {
    std::string text =
        "用法: kestrane-query [选项] 车牌号 [车牌号...]\n"
        "      kestrane-query [--json] --page 文件 车牌号\n"
        "      kestrane-query [--site 网址] [--proxy 主机:端口] --data-time [车牌号...]\n"
        "      kestrane-query [选项] --watch\n"
        "      kestrane-query [--json] [--history 文件] --show-history 车牌号\n"
        "\n"
        "查询车牌以\"川E\"开头的小型汽车的交通违章记录。\n"
        "车牌号是\"川E\"之后的五个字符（按GBK计五个字节，例如 A1234）。\n"
        "\n"
        "选项:\n";
    for (const Option& option : optionTable()) {
        std::string names = "  -";
        names += option.shortName;
        names += ", ";
        names += option.longName;
        if (!option.argument.empty()) {
            names += ' ';
            names += option.argument;
        }
        // Align the help texts: Chinese argument names take two columns a character.
        size_t width = 0;
        // ASCII bytes count one column, a UTF-8 lead byte (11xxxxxx) two and continuation bytes
        // none, treating every non-ASCII character as wide; "  -s, --site 网址" gives 13 + 2 × 2 =
        // 17 columns.
        for (const unsigned char c : names) width += (c < 0x80) ? 1 : ((c & 0xC0) == 0xC0 ? 2 : 0);
        // Pads to column 26, so 17 columns get 9 blanks; a name at or past 26 columns still gets
        // one blank.
        names.append(width < 26 ? 26 - width : 1, ' ');
        text += names + std::string(option.help) + "\n";
    }
    text +=
        "\n"
        "多个车牌号依次查询，每次一个请求；结果按车牌号分组，--json 时每个车牌号一行JSON（JSON Lines）。\n"
        "每次成功的查询都存入历史记录（--no-history 除外）。关注列表每行一个车牌号，# 之后为注释。\n"
        "\n"
        "退出码: 0 每个车牌号都已读到结果页；1 有车牌号网络出错或页面不是有效的 UTF-8，或无法写出结果或历史记录；\n"
        "        2 用法错误，或文件、历史记录文件无法读取或不能使用；3 (--changes) "
        "有新增记录；" KESTRANE_INTERRUPTED_HINT "。\n";
#ifdef _WIN32
    text +=
        "\n"
        "输出到控制台时按Unicode显示。重定向到文件或管道时按控制台的代码页输出（chcp，中文Windows为936），\n"
        "没有控制台或代码页为65001时为UTF-8；--json 的结果总是UTF-8。\n";
#endif
    return text;
}

}  // namespace kestrane::cli
