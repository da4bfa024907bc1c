#include "cli/report.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "cli/terminal.h"
#include "lookup/messages.h"
#include "platform/converter.h"

namespace kestrane::cli {

namespace {

// Column titles as GBK: 违章原因 违章时间 违章地点 违章代码 采集部门 扣分 大约罚款.
const std::array<Text, kRecordFields> kTitles = {"\xce\xa5\xd5\xc2\xd4\xad\xd2\xf2", "\xce\xa5\xd5\xc2\xca\xb1\xbc\xe4",
                                                 "\xce\xa5\xd5\xc2\xb5\xd8\xb5\xe3", "\xce\xa5\xd5\xc2\xb4\xfa\xc2\xeb",
                                                 "\xb2\xc9\xbc\xaf\xb2\xbf\xc3\xc5", "\xbf\xdb\xb7\xd6",
                                                 "\xb4\xf3\xd4\xbc\xb7\xa3\xbf\xee"};

// A cell as it may safely go to a terminal: the page's control characters (line breaks, escape
// sequences) become blanks.
Text printable(const Text& gbk) {
    Text out(gbk);
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = ' ';
    }
    return out;
}

// In GBK a single-byte character takes one terminal column and a double-byte one two, so a text's
// width on screen is its length in bytes.
size_t columns(const Text& gbk) { return gbk.size(); }

// True when one of the eight bytes of v is below 0x20, a quote or a backslash.
inline bool needsEscapeIn(uint64_t v) {
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t highs = 0x8080808080808080ULL;
    auto hasZero = [](uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
    const bool control = ((v - ones * 0x20) & ~v & highs) != 0;
    return control || hasZero(v ^ (ones * '"')) || hasZero(v ^ (ones * '\\'));
}

}  // namespace

void appendJsonString(std::string& out, std::string_view utf8) {
    out.push_back('"');
    size_t plain = 0;  // start of the run of bytes that need no escape
    size_t i = 0;
    while (i < utf8.size()) {
        // Whole words without anything to escape go by eight bytes at a time.
        if (i + 8 <= utf8.size()) {
            uint64_t v;
            std::memcpy(&v, utf8.data() + i, 8);
            if (!needsEscapeIn(v)) {
                i += 8;
                continue;
            }
        }
        const auto u = static_cast<unsigned char>(utf8[i]);
        if (u >= 0x20 && u != '"' && u != '\\') {
            ++i;
            continue;
        }
        out.append(utf8, plain, i - plain);
        plain = ++i;
        if (u >= 0x20) {
            out.push_back('\\');
            out.push_back(static_cast<char>(u));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out.append(buf);
        }
    }
    out.append(utf8, plain, std::string::npos);
    out.push_back('"');
}

void TableReport::add(const ViolationRecord& record) {
    ViolationRecord shown;
    for (int c = 0; c < kRecordFields; ++c) shown[c] = printable(record[c]);
    records_.push_back(std::move(shown));
}

std::string TableReport::format(const Text& statusLine, const Text& boxText) const {
    std::string out;
    if (!records_.empty()) {
        std::array<size_t, kRecordFields> width{};
        for (int c = 0; c < kRecordFields; ++c) width[c] = columns(kTitles[c]);
        for (const auto& r : records_)
            for (int c = 0; c < kRecordFields; ++c) width[c] = std::max(width[c], columns(r[c]));
        auto line = [&](const std::array<Text, kRecordFields>& cells) {
            Text l;
            for (int c = 0; c < kRecordFields; ++c) {
                l += cells[c];
                if (c + 1 < kRecordFields) l.append(width[c] - columns(cells[c]) + 2, ' ');
            }
            while (!l.empty() && l.back() == ' ') l.pop_back();
            out += toTerminal(l);
            out += '\n';
        };
        line(kTitles);
        std::array<Text, kRecordFields> rule;
        for (int c = 0; c < kRecordFields; ++c) rule[c] = Text(width[c], '-');
        line(rule);
        for (const auto& r : records_) line(r);
        out += '\n';
    }
    out += toTerminal(printable(statusLine));
    out += '\n';
    // The box's own line breaks stay; each line is printed as safe text.
    for (size_t from = 0; !boxText.empty();) {
        const size_t end = boxText.find("\r\n", from);
        out += toTerminal(std::string_view(boxText).substr(from, end == Text::npos ? Text::npos : end - from));
        out += '\n';
        if (end == Text::npos) break;
        from = end + 2;
    }
    return out;
}

JsonReport::JsonReport(std::FILE* out, const Text& plate) : file_(out) {
    out_ = "{\"plate\":";
    appendJsonString(out_, gbkToUtf8(concatText(msg::kPlatePrefix, plate)));
    out_ += ",\"records\":[";
}

void JsonReport::add(const ViolationRecord& record) {
    // The cells are converted many records at a time: one conversion of the cells separated by zero
    // bytes gives the same texts as one per cell (a zero byte never belongs to a GBK character, so a
    // character cut at a cell's end is replaced as it is at the end of a text). A cell with a zero byte
    // of its own is converted alone.
    const bool zeroInside =
        std::any_of(record.begin(), record.end(), [](const Text& cell) { return cell.find('\0') != Text::npos; });
    if (zeroInside) {
        flushPending();
        ViolationRecord utf8;
        for (int c = 0; c < kRecordFields; ++c) utf8[c] = gbkToUtf8(record[c]);
        appendRecord(utf8);
        return;
    }
    for (const Text& cell : record) {
        pending_ += cell;
        pending_ += '\0';
    }
    if (pending_.size() >= (1u << 16)) flushPending();
}

void JsonReport::flushPending() {
    if (pending_.empty()) return;
    const std::string utf8 = gbkToUtf8(pending_);
    pending_.clear();
    ViolationRecord cells;
    int c = 0;
    for (size_t from = 0, end; (end = utf8.find('\0', from)) != std::string::npos; from = end + 1) {
        cells[c].assign(utf8, from, end - from);
        if (++c == kRecordFields) {
            appendRecord(cells);
            c = 0;
        }
    }
}

void JsonReport::appendRecord(const ViolationRecord& utf8) {
    static const std::array<const char*, kRecordFields> keys = {"reason",     "time",   "place", "code",
                                                                "department", "points", "fine"};
    out_ += std::exchange(first_, false) ? "{" : ",{";
    for (int c = 0; c < kRecordFields; ++c) {
        if (c) out_ += ',';
        appendJsonString(out_, keys[c]);
        out_ += ':';
        appendJsonString(out_, utf8[c]);
    }
    out_ += '}';
    flushIfBig();
}

void JsonReport::finish(const PageCounters& counters, const Text& summary, const std::string& moreMembers) {
    flushPending();
    out_ += "],\"recordCount\":" + std::to_string(counters.recordCount);
    out_ += ",\"pointsTotal\":" + std::to_string(counters.pointsTotal);
    out_ += ",\"fineTotal\":" + std::to_string(counters.fineTotal);
    out_ += ",\"summary\":";
    appendJsonString(out_, gbkToUtf8(summary));
    out_ += moreMembers;
    out_ += "}\n";
    write();
}

void JsonReport::fail(const char* kind, int32_t httpStatus, const std::string& message, const Text& failureLine) {
    flushPending();
    out_ += "],\"error\":{\"kind\":";
    appendJsonString(out_, kind);
    if (httpStatus > 0) out_ += ",\"httpStatus\":" + std::to_string(httpStatus);
    out_ += ",\"message\":";
    appendJsonString(out_, message);
    out_ += "},\"summary\":";
    appendJsonString(out_, gbkToUtf8(failureLine));
    out_ += "}\n";
    write();
}

void JsonReport::write() {
    writeUtf8(file_, out_);
    out_.clear();
}

void JsonReport::flushIfBig() {
    if (out_.size() >= (1u << 16)) write();
}

}  // namespace kestrane::cli
