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
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const int v = std::stoi(text);
    if (v < first || v > last) return false;
    out = v;
    return true;
}

bool validSite(const std::string& site) {
    const auto scheme = site.find("://");
    return scheme != std::string::npos &&
           (site.compare(0, scheme, "http") == 0 || site.compare(0, scheme, "https") == 0) && site.size() > scheme + 3;
}

struct Option {
    std::string_view longName;
    char shortName;
    std::string_view argument;  // empty for a flag
    std::string_view help;
    // Takes the argument (or nothing, for a flag); returns what is wrong with it, or an empty string.
    std::function<std::string(Options&, const std::string&)> apply;
};

std::string badValue(std::string_view option, std::string_view rule, const std::string& value) {
    return std::string(option) + " " + std::string(rule) + "：" + value;
}

const std::array<Option, 10>& optionTable() {
    static const std::array<Option, 10> table = {{
        {"--json", 'j', "", "以JSON格式输出结果",
         [](Options& o, const std::string&) {
             o.json = true;
             return std::string();
         }},
        {"--site", 's', "网址", "交警网站的地址（如 http://主机），默认取环境变量 KESTRANE_SITE_URL",
         [](Options& o, const std::string& v) {
             o.site = v;
             return validSite(v) ? std::string() : "网址须形如 http://主机[:端口]：" + v;
         }},
        {"--proxy", 'p', "主机:端口", "经由此HTTP代理下载（可写 http://主机:端口；默认取当前用户的代理设置）",
         [](Options& o, const std::string& v) {
             o.proxy = v;
             std::string host, port;
             return splitProxy(v, host, port) ? std::string() : "代理须形如 主机:端口：" + v;
         }},
        {"--max-time", 'm', "秒", "下载最多用时（默认 120 秒，含重试），超时按网络出错处理",
         [](Options& o, const std::string& v) {
             return readCount(v, 1, kLongestSeconds, o.maxTimeSeconds)
                        ? std::string()
                        : badValue("--max-time", "须为 1 到 " + std::to_string(kLongestSeconds) + " 之间的秒数", v);
         }},
        {"--retries", 'r', "次数", "下载失败后重试的次数（默认 3，0 表示不重试）",
         [](Options& o, const std::string& v) {
             return readCount(v, 0, 100, o.retries) ? std::string() : badValue("--retries", "须为 0 到 100", v);
         }},
        {"--retry-wait", 'w', "秒", "两次重试之间等待的秒数（默认 5）",
         [](Options& o, const std::string& v) {
             return readCount(v, 1, 3600, o.retryWaitSeconds) ? std::string()
                                                              : badValue("--retry-wait", "须为 1 到 3600 秒", v);
         }},
        {"--page", 'f', "文件", "读取已下载的查询结果页（UTF-8，普通文件，至多 256 MiB），不联网",
         [](Options& o, const std::string& v) {
             o.pagePath = v;
             return std::string();
         }},
        {"--data-time", 'd', "", "显示网站的数据时间",
         [](Options& o, const std::string&) {
             o.dataTime = true;
             return std::string();
         }},
        {"--version", 'V', "", "显示版本",
         [](Options& o, const std::string&) {
             o.version = true;
             return std::string();
         }},
        {"--help", 'h', "", "显示本帮助",
         [](Options& o, const std::string&) {
             o.help = true;
             return std::string();
         }},
    }};
    return table;
}

const Option* findOption(const std::string& a) {
    for (const Option& option : optionTable()) {
        if (a == option.longName || (a.size() == 2 && a[0] == '-' && a[1] == option.shortName)) return &option;
    }
    return nullptr;
}

// The combinations that make no sense.
std::string checkCombination(const Options& o, bool plateSeen) {
    if (o.help || o.version) return {};
    if (o.dataTime && (plateSeen || !o.pagePath.empty() || o.json))
        return "--data-time 不与车牌号、--page、--json 同用";
    if (!plateSeen && !o.dataTime) return "缺少车牌号";
    if (!o.pagePath.empty() && (!o.site.empty() || !o.proxy.empty())) return "--page 不能与 --site、--proxy 同用";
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

std::string parseArguments(int argc, char** argv, Options& o) {
    bool plateSeen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (const Option* option = findOption(a)) {
            std::string value;
            if (!option->argument.empty()) {
                if (++i >= argc) return a + " 后缺少参数";
                value = argv[i];
            }
            if (std::string problem = option->apply(o, value); !problem.empty()) return problem;
        } else if (a.size() > 1 && a[0] == '-' && a != "--") {
            return "未知选项 " + a;
        } else {
            if (a == "--" && ++i >= argc) break;
            if (plateSeen) return "多余的参数 " + std::string(argv[i]);
            o.plate = argv[i];
            plateSeen = true;
        }
    }
    return checkCombination(o, plateSeen);
}

std::string usageText() {
    std::string text =
        "用法: kestrane-query [选项] 车牌号\n"
        "      kestrane-query [--json] --page 文件 车牌号\n"
        "      kestrane-query [--site 网址] [--proxy 主机:端口] --data-time\n"
        "\n"
        "查询车牌以\"川E\"开头的小型汽车的交通违章记录。\n"
        "车牌号是\"川E\"之后的五个字符（按GBK计五个字节，例如 A1234）。\n"
        "\n"
        "选项:\n";
    for (const Option& option : optionTable()) {
        std::string names = "  -" + std::string(1, option.shortName) + ", " + std::string(option.longName);
        if (!option.argument.empty()) names += " " + std::string(option.argument);
        // Align the help texts: Chinese argument names take two columns a character.
        size_t width = 0;
        for (const unsigned char c : names) width += (c < 0x80) ? 1 : ((c & 0xC0) == 0xC0 ? 2 : 0);
        names.append(width < 26 ? 26 - width : 1, ' ');
        text += names + std::string(option.help) + "\n";
    }
    text +=
        "\n"
        "退出码: 0 已读到结果页；1 网络出错或无法写出结果；2 用法错误或文件无法读取；\n"
        "        130 被中断。\n";
#ifdef _WIN32
    text += "输出到控制台时按Unicode显示；重定向到文件或管道时为UTF-8。\n";
#endif
    return text;
}

}  // namespace kestrane::cli
