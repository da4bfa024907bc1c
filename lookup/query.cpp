/*
 * Builds the result page's address for a plate and turns a finished download into a QueryResult
 * and its status line. finishQuery reads the work file as converted text and deletes it whether or
 * not it converted. It then scrapes the text into records and counters and sets the kind from how
 * the scrape ended. queryStatusLine chooses between the network failure line and the page summary.
 */
#include "lookup/query.h"

#include "lookup/messages.h"
#include "lookup/page.h"
#include "platform/converter.h"
#include "platform/files.h"

namespace kestrane {

namespace {

// "%e5%b7%9dE" is 川E, "%20" the blank after the plate, and the type is 小型汽车 (small car).
constexpr std::string_view kQueryPath = "/R_WeiFa.aspx?cbh=%e5%b7%9dE";
constexpr std::string_view kQueryTail = "%20&type=%e5%b0%8f%e5%9e%8b%e6%b1%bd%e8%bd%a6";

bool isAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

Text queryUrl(std::string_view site, std::string_view plate) {
    std::string utf8;
    // A plate that GB18030 does not take strictly still gets an address: gbkToUtf8 puts U+FFFD in
    // place of each byte that does not convert.
    if (!convertStrict("GB18030", "UTF-8", plate, utf8)) utf8 = gbkToUtf8(plate);
    static constexpr char kHex[] = "0123456789abcdef";
    Text encoded;
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (isAsciiAlnum(c)) {
            encoded.push_back(ch);
        } else {
            // Every other byte, each byte of a multibyte character included, becomes %xx in lower
            // case: 0xE5 gives '%', kHex[14] 'e' and kHex[5] '5'.
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 15];
        }
    }
    return concatText(site, kQueryPath, encoded, kQueryTail);
}

QueryResult finishQuery(const DownloadOutcome& outcome, const std::string& workFile,
                        const std::function<void(ViolationRecord&)>& onRecord, Text& pageText,
                        const std::atomic<bool>* stop) {
    QueryResult result;
    result.download = outcome;
    // With no work file the kind stays Failed, the default, and the outcome tells why.
    if (!fileExists(workFile)) return result;
    bool utf8 = true;
    readPageText(workFile, pageText, &utf8);
    if (!utf8) {
        deleteFile(workFile);
        result.kind = QueryResult::Kind::NotUtf8;
        return result;
    }
    const bool finished = scrapeViolationPage(pageText, onRecord, result.counters, stop);
    deleteFile(workFile);
    if (!finished) {
        result.kind = QueryResult::Kind::Stopped;
    } else {
        result.kind = result.counters.recordCount > 0 ? QueryResult::Kind::Records : QueryResult::Kind::NoRecord;
    }
    return result;
}

Text queryStatusLine(const QueryResult& result, const Text& plate) {
    if (result.kind == QueryResult::Kind::Failed || result.kind == QueryResult::Kind::NotUtf8) {
        return concatText(msg::kNetworkFailureHead, plate, msg::kNetworkFailureTail);
    }
    return pageSummary(plate, result.counters);
}

}  // namespace kestrane
