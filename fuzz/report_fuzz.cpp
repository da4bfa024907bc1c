// kestrane-query's report formatting on fuzzed records (GBK cells) and a fuzzed status line, ending in
// the counts or in a failure: the JSON report must be valid UTF-8 and valid JSON whose strings give back
// the cells and the status line, and the terminal table
// must carry nothing a terminal would act on (control characters, bidirectional controls); so must
// terminalSafe's text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/report.h"
#include "cli/terminal.h"
#include "fuzz_check.h"
#include "lookup/messages.h"
#include "platform/converter.h"

namespace kestrane::fuzz {
namespace {

// A JSON value as parsed; numbers keep their text.
struct Json {
    enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
    std::string text;               // a string's value (UTF-8), a number's text, "true" or "false"
    std::vector<Json> items;        // an array's items, or an object's values
    std::vector<std::string> keys;  // an object's keys, in order
};

// A strict JSON reader (RFC 8259): nothing is accepted that a strict reader would refuse, and a
// \u escape must not leave half of a surrogate pair.
class JsonParser {
public:
    explicit JsonParser(std::string_view s) : s_(s) {}

    std::optional<Json> document() {
        Json v;
        if (!value(v, 0)) return std::nullopt;
        skipBlanks();
        if (i_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    static constexpr int kMaxDepth = 64;

    bool more() const { return i_ < s_.size(); }
    char peek() const { return s_[i_]; }
    void skipBlanks() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
    }
    bool take(char c) {
        if (!more() || peek() != c) return false;
        ++i_;
        return true;
    }
    bool word(std::string_view w) {
        if (s_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool value(Json& v, int depth) {
        if (depth > kMaxDepth) return false;
        skipBlanks();
        if (!more()) return false;
        switch (peek()) {
            case '{':
                return object(v, depth);
            case '[':
                return array(v, depth);
            case '"':
                v.type = Json::Type::String;
                return string(v.text);
            case 't':
                v.type = Json::Type::Bool, v.text = "true";
                return word("true");
            case 'f':
                v.type = Json::Type::Bool, v.text = "false";
                return word("false");
            case 'n':
                v.type = Json::Type::Null;
                return word("null");
            default:
                v.type = Json::Type::Number;
                return number(v.text);
        }
    }

    bool object(Json& v, int depth) {
        v.type = Json::Type::Object;
        ++i_;
        skipBlanks();
        if (take('}')) return true;
        for (;;) {
            skipBlanks();
            std::string key;
            if (!more() || peek() != '"' || !string(key)) return false;
            skipBlanks();
            if (!take(':')) return false;
            Json member;
            if (!value(member, depth + 1)) return false;
            v.keys.push_back(std::move(key));
            v.items.push_back(std::move(member));
            skipBlanks();
            if (take('}')) return true;
            if (!take(',')) return false;
        }
    }

    bool array(Json& v, int depth) {
        v.type = Json::Type::Array;
        ++i_;
        skipBlanks();
        if (take(']')) return true;
        for (;;) {
            Json item;
            if (!value(item, depth + 1)) return false;
            v.items.push_back(std::move(item));
            skipBlanks();
            if (take(']')) return true;
            if (!take(',')) return false;
        }
    }

    bool number(std::string& out) {
        const size_t begin = i_;
        take('-');
        if (take('0')) {
        } else if (more() && peek() >= '1' && peek() <= '9') {
            while (more() && digit(peek())) ++i_;
        } else {
            return false;
        }
        if (take('.')) {
            if (!more() || !digit(peek())) return false;
            while (more() && digit(peek())) ++i_;
        }
        if (take('e') || take('E')) {
            if (!take('+')) take('-');
            if (!more() || !digit(peek())) return false;
            while (more() && digit(peek())) ++i_;
        }
        out = std::string(s_.substr(begin, i_ - begin));
        return true;
    }

    bool hex4(char32_t& out) {
        if (s_.size() - i_ < 4) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            out <<= 4;
            if (digit(c)) {
                out |= static_cast<char32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                out |= static_cast<char32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                out |= static_cast<char32_t>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }

    static void appendUtf8(std::string& out, char32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // The input is known to be valid UTF-8 as a whole, so bytes of 0x80 and more are copied as they are.
    bool string(std::string& out) {
        ++i_;  // the opening quote
        out.clear();
        while (more()) {
            const auto c = static_cast<unsigned char>(s_[i_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (!more()) return false;
            const char e = s_[i_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    char32_t cp;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        char32_t low;
                        if (!word("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    appendUtf8(out, cp);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }

    std::string_view s_;
    size_t i_ = 0;
};

const Json* member(const Json& object, size_t index, std::string_view key) {
    FUZZ_CHECK(object.type == Json::Type::Object && index < object.keys.size());
    FUZZ_CHECK(object.keys[index] == key);
    return &object.items[index];
}

// A GBK text as the JSON must give it back: its UTF-8 form, which where the text converts whole is
// exactly what a strict conversion gives.
void checkString(const Json* v, const Text& gbk) {
    FUZZ_CHECK(v->type == Json::Type::String);
    FUZZ_CHECK(v->text == gbkToUtf8(gbk));
    std::string strict;
    if (convertStrict("GB18030", "UTF-8", gbk, strict)) FUZZ_CHECK(v->text == strict);
}

void checkNumber(const Json* v, int32_t n) {
    FUZZ_CHECK(v->type == Json::Type::Number);
    FUZZ_CHECK(v->text == std::to_string(n));
}

// What a terminal would act on instead of showing: C0 controls but the line feed, DEL, C1 controls,
// and the bidirectional marks, embeddings, overrides and isolates.
bool actsOnTerminal(char32_t cp) {
    return (cp < 0x20 && cp != '\n') || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E ||
           cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

size_t count(std::string_view s, std::string_view what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace
}  // namespace kestrane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrane;
    using namespace kestrane::fuzz;
    using Row = ViolationRecord;
    FuzzedDataProvider in(data, size);

    const Text plate = in.ConsumeRandomLengthString(8);
    std::vector<Row> records(in.ConsumeIntegralInRange<size_t>(0, 4));
    for (Row& r : records) {
        for (Text& cell : r) cell = in.ConsumeRandomLengthString(48);
    }
    const Text status = in.ConsumeRandomLengthString(64);
    const Text box = in.ConsumeBool() ? Text(msg::kNoRecordBoxText) : Text();
    PageCounters counters;
    counters.recordCount = in.ConsumeIntegral<int32_t>();
    counters.pointsTotal = in.ConsumeIntegral<int32_t>();
    counters.fineTotal = in.ConsumeIntegral<int32_t>();
    // Now and then the query failed instead: an error object (the program's own words) and the failure's
    // status line in place of the counts.
    const bool failed = in.ConsumeIntegralInRange(0, 3) == 3;
    const int32_t httpStatus = failed ? in.ConsumeIntegral<int32_t>() : 0;
    const char* const kind = in.PickValueInArray({"other", "http", "timeout"});
    const std::string message = in.PickValueInArray({"原因：无法开始下载", "HTTP \"500\" \\ 出错\n", ""});

    // JSON.
    char* buffer = nullptr;
    size_t length = 0;
    std::FILE* out = open_memstream(&buffer, &length);
    FUZZ_CHECK(out != nullptr);
    {
        cli::JsonReport json(out, plate);
        for (const Row& r : records) json.add(r);
        if (failed) {
            json.fail(kind, httpStatus, message, status);
        } else {
            json.finish(counters, status);
        }
    }
    FUZZ_CHECK(std::fclose(out) == 0);
    const std::string written(buffer, length);
    std::free(buffer);

    FUZZ_CHECK(isUtf8(written));
    const auto doc = JsonParser(written).document();
    FUZZ_CHECK(doc.has_value());
    FUZZ_CHECK(doc->type == Json::Type::Object && doc->keys.size() == (failed ? 4u : 6u));
    checkString(member(*doc, 0, "plate"), concatText(msg::kPlatePrefix, plate));
    const Json* list = member(*doc, 1, "records");
    FUZZ_CHECK(list->type == Json::Type::Array && list->items.size() == records.size());
    static constexpr const char* kKeys[kRecordFields] = {"reason",     "time",   "place", "code",
                                                         "department", "points", "fine"};
    for (size_t i = 0; i < records.size(); ++i) {
        FUZZ_CHECK(list->items[i].keys.size() == static_cast<size_t>(kRecordFields));
        for (size_t c = 0; c < static_cast<size_t>(kRecordFields); ++c)
            checkString(member(list->items[i], c, kKeys[c]), records[i][c]);
    }
    if (failed) {
        const Json* error = member(*doc, 2, "error");
        size_t at = 0;
        FUZZ_CHECK(member(*error, at++, "kind")->text == kind);
        if (httpStatus > 0) checkNumber(member(*error, at++, "httpStatus"), httpStatus);
        const Json* said = member(*error, at++, "message");
        FUZZ_CHECK(said->type == Json::Type::String && said->text == message);
        FUZZ_CHECK(error->keys.size() == at);
        checkString(member(*doc, 3, "summary"), status);
    } else {
        checkNumber(member(*doc, 2, "recordCount"), counters.recordCount);
        checkNumber(member(*doc, 3, "pointsTotal"), counters.pointsTotal);
        checkNumber(member(*doc, 4, "fineTotal"), counters.fineTotal);
        checkString(member(*doc, 5, "summary"), status);
    }

    // The terminal table.
    cli::TableReport table;
    for (const Row& r : records) table.add(r);
    const std::string shown = table.format(status, box);
    const auto codePoints = decodeUtf8(shown);
    FUZZ_CHECK(codePoints.has_value());
    for (const char32_t cp : *codePoints) {
        if (actsOnTerminal(cp)) {
            std::fprintf(stderr, "the table shows U+%04X\n", static_cast<unsigned>(cp));
            FUZZ_CHECK(!actsOnTerminal(cp));
        }
    }
    // Lines: titles, rule, one per record and a blank one, then the summary and each box's lines; no
    // cell breaks a line.
    size_t lines = records.empty() ? 0 : records.size() + 3;
    lines += 1;
    if (!box.empty()) lines += 1 + count(box, "\r\n");
    FUZZ_CHECK(count(shown, "\n") == lines);
    FUZZ_CHECK(shown.ends_with('\n'));

    // Any other bytes as UTF-8 made safe: each character that would act (the line feed and the line
    // and paragraph separators too) becomes one blank, the others stay; bytes that are no character
    // become replacement characters.
    const std::string raw = in.ConsumeRemainingBytesAsString();
    const std::string safe = cli::terminalSafe(raw);
    const auto safeCodePoints = decodeUtf8(safe);
    FUZZ_CHECK(safeCodePoints.has_value());
    for (const char32_t cp : *safeCodePoints) FUZZ_CHECK(!actsOnTerminal(cp) && cp != '\n');
    if (const auto rawCodePoints = decodeUtf8(raw)) {
        FUZZ_CHECK(rawCodePoints->size() == safeCodePoints->size());
        for (size_t i = 0; i < rawCodePoints->size(); ++i) {
            const char32_t was = (*rawCodePoints)[i];
            const bool acts = actsOnTerminal(was) || was == '\n' || was == 0x2028 || was == 0x2029;
            FUZZ_CHECK((*safeCodePoints)[i] == (acts ? U' ' : was));
        }
    }
    return 0;
}
