#include "cli/history_report.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <vector>

#include "cli/report.h"
#include "cli/terminal.h"

namespace kestrane::cli {

namespace {

// What is shown for a value that the file holds in no readable form (text another tool wrote that is no
// UTF-8, a count that is no number).
constexpr const char* kUnknown = "（不明）";

// True when text is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool isUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// A stored text for a terminal: as it is, made safe, or unknown when it is no UTF-8.
std::string shown(const std::string& text) { return isUtf8(text) ? terminalSafe(text) : kUnknown; }

// A stored text as a JSON value: the string, or null when it is no UTF-8.
void appendStoredJson(std::string& out, const std::string& text) {
    if (isUtf8(text)) {
        appendJsonString(out, text);
    } else {
        out += "null";
    }
}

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
    for (const std::string& f : r.fields) cells.push_back(shown(f));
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
        appendStoredJson(out, r.fields[static_cast<size_t>(c)]);
    }
    if (withTimes) {
        out += ",\"firstSeen\":";
        appendStoredJson(out, r.firstSeen);
        out += ",\"lastSeen\":";
        appendStoredJson(out, r.lastSeen);
        out += ",\"cleared\":";
        if (r.cleared.empty()) {
            out += "null";
        } else {
            appendStoredJson(out, r.cleared);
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
    if (changes.addedCount == 0 && changes.relistedCount == 0 && changes.clearedCount == 0)
        return changes.firstQuery ? "首次查询，没有记录\n" : "与上次查询相比没有变化\n";
    std::string out = changes.firstQuery ? "首次查询，" : "";
    out += "新增 " + std::to_string(changes.addedCount) + " 条，";
    if (changes.relistedCount) out += "再次列出 " + std::to_string(changes.relistedCount) + " 条，";
    out += "不再列出 " + std::to_string(changes.clearedCount) + " 条：\n";
    std::vector<std::vector<std::string>> rows;
    for (const auto* list : {&changes.added, &changes.relisted, &changes.cleared}) {
        for (const StoredRecord& r : *list) {
            std::vector<std::string> row{list == &changes.added ? "+" : list == &changes.relisted ? "*" : "-"};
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
    out += ",\"relisted\":";
    appendRecordsJson(out, changes.relisted, true);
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
    if (!last.dataTime.empty()) out += "（数据时间 " + shown(last.dataTime) + "）";
    out += last.recordCount ? "，当时列出 " + std::to_string(*last.recordCount) + " 条记录\n"
                            : std::string("，当时列出的记录数") + kUnknown + "\n";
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
        appendStoredJson(out, q.askedAt);
        out += ",\"dataTime\":";
        if (q.dataTime.empty()) {
            out += "null";
        } else {
            appendStoredJson(out, q.dataTime);
        }
        out += ",\"recordCount\":" + (q.recordCount ? std::to_string(*q.recordCount) : std::string("null")) + "}";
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
    // Only the exact form, digits where digits belong and each part in its range, is a time: anything
    // else is shown as it is (a month 13 is not carried into the next year).
    static constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:ddZ";
    bool exact = utc.size() == kForm.size();
    for (size_t i = 0; exact && i < kForm.size(); ++i) {
        const char c = utc[i];
        exact = kForm[i] == 'd' ? (c >= '0' && c <= '9') : c == kForm[i];
    }
    if (!exact) return shown(utc);
    auto number = [&](size_t at, size_t len) { return std::stoi(utc.substr(at, len)); };
    const int y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2),
              s = number(17, 2);
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return shown(utc);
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
    // A day past its month's end (the 31st of April) was carried into the next month.
    if (t.tm_mday != d) return shown(utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace kestrane::cli
