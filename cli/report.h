// What kestrane-query prints about a query: a table for a terminal, or JSON.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "lookup/scraper.h"

namespace kestrane::cli {

// utf8 as a JSON string, quotes included, appended to out.
void appendJsonString(std::string& out, std::string_view utf8);

// Records as an aligned table: collected, then printed with the status line (and the no-record box's
// text, if any). Every text from the site is made safe for a terminal.
class TableReport {
public:
    void add(const ViolationRecord& record);
    // statusLine and boxText are GBK; boxText's lines are separated by CR LF.
    std::string format(const Text& statusLine, const Text& boxText) const;

private:
    std::vector<ViolationRecord> records_;
};

// One JSON object, UTF-8, written as the records come: the plate, the records, then either the counts
// and the summary, or the error.
class JsonReport {
public:
    JsonReport(std::FILE* out, const Text& plate);
    void add(const ViolationRecord& record);
    // moreMembers: further members of the object (",\"name\":value..."), written at its end.
    void finish(const PageCounters& counters, const Text& summary, const std::string& moreMembers = {});
    // kind: a word for programs; message: the cause in Chinese (UTF-8); failureLine: the status line (GBK).
    void fail(const char* kind, int32_t httpStatus, const std::string& message, const Text& failureLine);

private:
    // The records whose cells wait in pending_, converted at once and appended to out_.
    void flushPending();
    void appendRecord(const ViolationRecord& utf8);
    void flushIfBig();
    void write();
    std::FILE* file_;
    Text pending_;  // cells (GBK) of records not yet converted, each followed by a zero byte
    std::string out_;
    bool first_ = true;
};

}  // namespace kestrane::cli
