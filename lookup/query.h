// The violation query without any window: the result page's address for a plate, and what a finished
// download of it gives.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lookup/scraper.h"
#include "platform/download.h"

namespace kestrane {

inline constexpr const char* kQueryWorkFile = "/WZ.txt";

// The result page's address for a plate (GBK): the plate is percent-encoded as UTF-8, with ASCII
// letters and digits left as they are.
Text queryUrl(std::string_view site, std::string_view plate);

// What a query came to.
struct QueryResult {
    enum class Kind {
        Records,   // the page was read and has violations
        NoRecord,  // the page was read and has none
        Failed,    // no page: the download's outcome says why
        Stopped,   // the scrape was asked to stop before its end
        NotUtf8,   // a page came, but it is not valid UTF-8 throughout: it converts to nothing, so it is
                   // no result page (not one without records) and the query failed
    };
    Kind kind = Kind::Failed;
    DownloadOutcome download;  // how the download ended
    PageCounters counters;
};

// The end of a query's download. The work file is the only test of success: when the download left
// one, its text (up to its first zero byte, into pageText) is scraped, each record handed to onRecord,
// and the file deleted; otherwise the query failed, for the cause in outcome. A page that does not convert
// is deleted unread.
QueryResult finishQuery(const DownloadOutcome& outcome, const std::string& workFile,
                        const std::function<void(ViolationRecord&)>& onRecord, Text& pageText,
                        const std::atomic<bool>* stop = nullptr);

// The status line for a result: the summary, the no-record line, or the network failure line (also for a
// page that does not convert).
Text queryStatusLine(const QueryResult& result, const Text& plate);

}  // namespace kestrane
