#include "cli/history_report.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "cli/report.h"
#include "cli/terminal.h"

namespace kestrane::cli {

namespace {

// Columns a UTF-8 text takes on a terminal: two for a CJK character (three bytes), one otherwise.
size_t columns(const std::string& utf8) {
    size_t width = 0;
    for (const unsigned char c : utf8) {
        if (c < 0x80) {
            ++width;
        } else if ((c & 0xC0) == 0xC0) {
            width += c >= 0xE0 ? 2 : 1;
        }
    }
    return width;
}

// Rows of cells, each column as wide as its widest cell, two blanks apart; the last column unpadded.
std::string aligned(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        if (widths.size() < row.size()) widths.resize(row.size());
        for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], columns(row[c]));
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) line.append(widths[c] - columns(row[c]) + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

// A record's cells in the order the table shows them, made safe for a terminal.
std::vector<std::string> recordCells(const StoredRecord& r) {
    std::vector<std::string> cells;
    for (const std::string& f : r.fields) cells.push_back(terminalSafe(f));
    return cells;
}

// "扣 3 分" or "罚款 150 元" for the records' points or fines; a part the code tables do not know (the
// site's "未知") is said, not counted as nought.
std::string totalOf(const std::vector<StoredRecord>& records, int field, const char* what, const char* unit) {
    long long total = 0;
    size_t unknown = 0;
    for (const StoredRecord& r : records) {
        const std::string& v = r.fields[static_cast<size_t>(field)];
        if (!v.empty() && v.size() <= 6 && v.find_first_not_of("0123456789") == std::string::npos) {
            total += std::stoi(v);
        } else {
            ++unknown;
        }
    }
    if (unknown == records.size()) return std::string(what) + "未知";
    std::string out = std::string(what) + " " + std::to_string(total) + " " + unit;
    if (unknown) out += "（另有 " + std::to_string(unknown) + " 条未知）";
    return out;
}

void appendRecordJson(std::string& out, const StoredRecord& r, bool withTimes) {
    static const char* const keys[kRecordFields] = {"reason", "time", "place", "code", "department", "points", "fine"};
    out += '{';
    for (int c = 0; c < kRecordFields; ++c) {
        if (c) out += ',';
        appendJsonString(out, keys[c]);
        out += ':';
        appendJsonString(out, r.fields[static_cast<size_t>(c)]);
    }
    if (withTimes) {
        out += ",\"firstSeen\":";
        appendJsonString(out, r.firstSeen);
        out += ",\"lastSeen\":";
        appendJsonString(out, r.lastSeen);
        out += ",\"cleared\":";
        if (r.cleared.empty()) {
            out += "null";
        } else {
            appendJsonString(out, r.cleared);
        }
    }
    out += '}';
}

void appendRecordsJson(std::string& out, const std::vector<StoredRecord>& records, bool withTimes) {
    out += '[';
    for (size_t i = 0; i < records.size(); ++i) {
        if (i) out += ',';
        appendRecordJson(out, records[i], withTimes);
    }
    out += ']';
}

const std::vector<std::string> kTitles = {"违章原因", "违章时间", "违章地点", "违章代码",
                                          "采集部门", "扣分",     "大约罚款"};

}  // namespace

std::string changesText(const PlateChanges& changes) {
    if (changes.addedCount == 0 && changes.clearedCount == 0)
        return changes.firstQuery ? "首次查询，没有记录\n" : "与上次查询相比没有变化\n";
    std::string out = changes.firstQuery ? "首次查询，" : "";
    out += "新增 " + std::to_string(changes.addedCount) + " 条，不再列出 " + std::to_string(changes.clearedCount) +
           " 条：\n";
    std::vector<std::vector<std::string>> rows;
    for (const auto* list : {&changes.added, &changes.cleared}) {
        for (const StoredRecord& r : *list) {
            std::vector<std::string> row{list == &changes.added ? "+" : "-"};
            for (std::string& cell : recordCells(r)) row.push_back(std::move(cell));
            rows.push_back(std::move(row));
        }
    }
    return out + aligned(rows);
}

std::string changesJson(const PlateChanges& changes) {
    std::string out = ",\"changes\":{\"firstQuery\":";
    out += changes.firstQuery ? "true" : "false";
    out += ",\"added\":";
    appendRecordsJson(out, changes.added, false);
    out += ",\"cleared\":";
    appendRecordsJson(out, changes.cleared, true);
    out += '}';
    return out;
}

std::string historyText(const std::string& plateName, const PlateHistory& history) {
    if (history.queries.empty()) return plateName + " 没有存下的查询\n";
    const StoredQuery& last = history.queries.back();
    std::string out =
        plateName + "：存有 " + std::to_string(history.queries.size()) + " 次查询，最近一次 " + localTime(last.askedAt);
    if (!last.dataTime.empty()) out += "（数据时间 " + terminalSafe(last.dataTime) + "）";
    out += "，当时列出 " + std::to_string(last.recordCount) + " 条记录\n";
    if (history.records.empty()) return out;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> titles{"状态"};
    titles.insert(titles.end(), kTitles.begin(), kTitles.end());
    for (const char* t : {"首次发现", "最后发现"}) titles.emplace_back(t);
    rows.push_back(titles);
    for (const StoredRecord& r : history.records) {
        std::vector<std::string> row{r.cleared.empty() ? "列出" : "不再列出"};
        for (std::string& cell : recordCells(r)) row.push_back(std::move(cell));
        row.push_back(localTime(r.firstSeen));
        row.push_back(localTime(r.lastSeen));
        rows.push_back(std::move(row));
    }
    return out + "\n" + aligned(rows);
}

std::string historyJson(const std::string& plateName, const PlateHistory& history) {
    std::string out = "{\"plate\":";
    appendJsonString(out, plateName);
    out += ",\"queries\":[";
    for (size_t i = 0; i < history.queries.size(); ++i) {
        const StoredQuery& q = history.queries[i];
        out += i ? ",{\"askedAt\":" : "{\"askedAt\":";
        appendJsonString(out, q.askedAt);
        out += ",\"dataTime\":";
        if (q.dataTime.empty()) {
            out += "null";
        } else {
            appendJsonString(out, q.dataTime);
        }
        out += ",\"recordCount\":" + std::to_string(q.recordCount) + "}";
    }
    out += "],\"records\":";
    appendRecordsJson(out, history.records, true);
    out += "}\n";
    return out;
}

bool newRecordsNotice(const std::string& plateName, const PlateChanges& changes, std::string& title,
                      std::string& body) {
    if (changes.added.empty()) return false;
    title = plateName + "：新增 " + std::to_string(changes.added.size()) + " 条违章记录";
    body = totalOf(changes.added, kPoints, "扣", "分") + "，" + totalOf(changes.added, kFine, "罚款", "元");
    // The first few, one a line: time, place, reason.
    const size_t shown = std::min<size_t>(changes.added.size(), 3);
    for (size_t i = 0; i < shown; ++i) {
        const StoredRecord& r = changes.added[i];
        body += '\n';
        body += terminalSafe(r.fields[kTime]) + " " + terminalSafe(r.fields[kPlace]) + " " +
                terminalSafe(r.fields[kReason]);
    }
    if (changes.added.size() > shown) body += "\n……";
    return true;
}

std::string localTime(const std::string& utc) {
    int y, mo, d, h, mi, s;
    char z = 0;
    if (utc.size() != 20 || std::sscanf(utc.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &z) != 7 ||
        z != 'Z')
        return terminalSafe(utc);
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
#ifdef _WIN32
    const std::time_t when = _mkgmtime(&t);
    std::tm local{};
    if (when == -1 || localtime_s(&local, &when) != 0) return utc;
#else
    const std::time_t when = timegm(&t);
    std::tm local{};
    if (when == -1 || !localtime_r(&when, &local)) return utc;
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace kestrane::cli
