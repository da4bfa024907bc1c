/*
 * Turns a failed download's outcome into two forms: a one-line cause in Chinese (UTF-8) for the
 * failure message, and a fixed ASCII kind for JSON. failureCause chooses a sentence for each
 * DownloadResult and fills in the detail text, the HTTP status or the limit that fired, taken from
 * Limits. failureKind maps the same results to short tags. In both, Other and any value not listed
 * fall through to a generic answer after the switch. maxTimeCause covers the program's own total
 * time limit, which no DownloadResult reports.
 */
#include "cli/failure.h"

namespace kestrane::cli {

namespace {

// Whole seconds, plus one tenth digit when ms is not a whole second; hundredths are dropped: 30000
// gives "30", 1500 gives "1.5", 2050 gives "2.0".
std::string seconds(int32_t ms) {
    const int32_t whole = ms / 1000;
    if (ms % 1000 == 0) return std::to_string(whole);
    return std::to_string(whole) + "." + std::to_string(ms % 1000 / 100);
}

// An empty detail is replaced with a placeholder, so the sentence still names something.
std::string orUnknown(const std::string& detail) { return detail.empty() ? "（未知）" : detail; }

}  // namespace

std::string failureCause(const DownloadOutcome& o, const Limits& limits) {
    switch (o.result) {
        case DownloadResult::Complete:
            return "没有收到结果页";
        case DownloadResult::HttpStatus:
            // A detail starting with "proxy " means the status came from the proxy; substr(6)
            // drops that prefix, so "proxy host:8080" with status 407 names host:8080 and 407.
            if (o.detail.rfind("proxy ", 0) == 0) {
                return "代理服务器 " + o.detail.substr(6) + " 返回 HTTP " + std::to_string(o.httpStatus);
            }
            return "服务器返回 HTTP " + std::to_string(o.httpStatus);
        case DownloadResult::NoLength:
            return "服务器的回答没有给出长度";
        case DownloadResult::TooLarge:
            return "服务器声称的长度超过 256 MiB";
        case DownloadResult::BadResume:
            return "续传时服务器返回的范围不符";
        case DownloadResult::NotResolved:
            return "无法解析主机名 " + orUnknown(o.detail);
        case DownloadResult::Refused:
            return "无法连接 " + orUnknown(o.detail);
        case DownloadResult::ConnectTimeout:
            // Each time-out quotes its own limit: connectMs 2500 gives "2.5" before the host.
            return seconds(limits.connectMs) + " 秒内未能连接 " + orUnknown(o.detail);
        case DownloadResult::SendTimeout:
            return seconds(limits.sendMs) + " 秒内未能发出请求";
        case DownloadResult::IdleTimeout:
            return seconds(limits.receiveMs) + " 秒内没有收到数据";
        case DownloadResult::ProxyFailed:
            return "代理服务器 " + orUnknown(o.detail) + " 不可用";
        case DownloadResult::BodyCut:
            return "数据传输中断";
        case DownloadResult::TooManyRedirects:
            return "重定向次数过多";
        case DownloadResult::WriteFailed:
            return "无法写入工作文件（磁盘已满？）";
        case DownloadResult::Cancelled:
            return "已取消";
        case DownloadResult::Other:
            break;
    }
    // The detail, when present, is added in brackets.
    return o.detail.empty() ? "网络错误" : "网络错误（" + o.detail + "）";
}

const char* failureKind(DownloadResult result) {
    switch (result) {
        case DownloadResult::Complete:
            return "noPage";
        case DownloadResult::HttpStatus:
            return "httpStatus";
        case DownloadResult::NoLength:
            return "noLength";
        case DownloadResult::TooLarge:
            return "tooLarge";
        case DownloadResult::BadResume:
            return "badResume";
        case DownloadResult::NotResolved:
            return "notResolved";
        case DownloadResult::Refused:
            return "refused";
        case DownloadResult::ConnectTimeout:
            return "connectTimeout";
        case DownloadResult::SendTimeout:
            return "sendTimeout";
        case DownloadResult::IdleTimeout:
            return "idleTimeout";
        case DownloadResult::ProxyFailed:
            return "proxy";
        case DownloadResult::BodyCut:
            return "bodyCut";
        case DownloadResult::TooManyRedirects:
            return "tooManyRedirects";
        case DownloadResult::WriteFailed:
            return "writeFailed";
        case DownloadResult::Cancelled:
            return "cancelled";
        // Other, like any value not listed, ends as "other" after the switch.
        case DownloadResult::Other:
            break;
    }
    return "other";
}

// The total limit is given in whole seconds, without the tenth that seconds() adds.
std::string maxTimeCause(int seconds) { return "超过 " + std::to_string(seconds) + " 秒仍未完成"; }

}  // namespace kestrane::cli
