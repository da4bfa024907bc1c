// Why a download failed, as kestrane-query tells it: a line in Chinese, and a kind for JSON.
#pragma once

#include <string>

#include "platform/download.h"

namespace kestrane::cli {

// The limits the query's downloads run with, for the texts of the time-outs.
struct Limits {
    int32_t connectMs = 0;
    int32_t sendMs = 0;
    int32_t receiveMs = 0;
};

// "服务器返回 HTTP 404" and the like (UTF-8): what follows "原因：" in the failure's second line.
std::string failureCause(const DownloadOutcome& outcome, const Limits& limits);
// "httpStatus", "refused", "idleTimeout", ...
const char* failureKind(DownloadResult result);

// The cause when kestrane-query's own total time limit ended the download.
std::string maxTimeCause(int seconds);
inline constexpr const char* kMaxTimeKind = "maxTime";

}  // namespace kestrane::cli
