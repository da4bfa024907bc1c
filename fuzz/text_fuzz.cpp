// The GBK text primitives and the code rules on fuzzed texts and numbers, each held to its contract
// (platform/text.h, lookup/code_rules.h) or to a plain reference written here.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "lookup/code_rules.h"
#include "lookup/messages.h"
#include "platform/text.h"
#include "tests/delete_text.h"

namespace kestrane::fuzz {
namespace {

// A byte of 0x80 or more starts a two-byte GBK character, so the walks below step over the byte
// that follows it.
bool isLead(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A position or count: mostly near the text's ends, sometimes anything at all.
int64_t consumePosition(FuzzedDataProvider& in, size_t length) {
    // Half the time any int64 at all; otherwise a value from -2 to length+3, so for a 5-byte text
    // it is -2..8, which makes zero, negatives and one past the end common.
    if (in.ConsumeBool()) return in.ConsumeIntegral<int64_t>();
    return in.ConsumeIntegralInRange<int64_t>(-2, static_cast<int64_t>(length) + 3);
}

void checkFind(const Text& t, const Text& s, int64_t start) {
    // findText must give the same answer as referenceFind for every text, piece and start, aligned
    // or not.
    FUZZ_CHECK(findText(t, s, start) == referenceFind(t, s, start));
}

void checkMid(const Text& t, int64_t start, int64_t n) {
    const Text got = textMid(t, start, n);
    const auto len = static_cast<int64_t>(t.size());
    // Positions count from 1. A start outside 1..len or a count of zero or less must give an empty
    // text.
    if (start < 1 || start > len || n <= 0) {
        FUZZ_CHECK(got.empty());
        return;
    }
    // The count is clipped to what is left. For len 10, start 8 and n 5 that is min(5, 3) = 3
    // bytes, copied from zero-based offset 7 with no regard to character bounds.
    const int64_t expectedLength = n < len - start + 1 ? n : len - start + 1;
    FUZZ_CHECK(static_cast<int64_t>(got.size()) == expectedLength);
    FUZZ_CHECK(std::memcmp(got.data(), t.data() + (start - 1), got.size()) == 0);
}

void checkDelete(const Text& t, int64_t pos, int64_t n) {
    const Text got = deleteTextAt(t, pos, n);
    const auto len = static_cast<int64_t>(t.size());
    // The position is clamped into 1..len+1 and the count into 0..remaining. With len 4, pos 9 and
    // n 2: p is 5, remaining is 0 and k is 0, so nothing goes. With pos 0 and n 10: p is 1 and k
    // is 4, so everything goes.
    const int64_t p = pos < 1 ? 1 : (pos > len + 1 ? len + 1 : pos);
    const int64_t remaining = len - p + 1;
    const int64_t k = n < 0 ? 0 : (n > remaining ? remaining : n);
    FUZZ_CHECK(static_cast<int64_t>(got.size()) == len - k);
    // The bytes before p are unchanged, and the rest equals t with its k bytes from p removed.
    FUZZ_CHECK(got.compare(0, static_cast<size_t>(p - 1), t, 0, static_cast<size_t>(p - 1)) == 0);
    FUZZ_CHECK(got.compare(static_cast<size_t>(p - 1), std::string::npos, t, static_cast<size_t>(p - 1 + k)) == 0);
}

void checkUpper(const Text& t) {
    const Text got = toUpperCase(t);
    FUZZ_CHECK(got.size() == t.size());
    for (size_t i = 0; i < t.size(); ++i) {
        // A lead byte and the byte after it are copied as they are, even when that second byte is
        // an ASCII letter; the extra ++i skips it.
        if (isLead(t[i])) {
            FUZZ_CHECK(got[i] == t[i]);
            if (i + 1 < t.size()) FUZZ_CHECK(got[i + 1] == t[i + 1]);  // a second byte is never changed
            ++i;
        } else if (t[i] >= 'a' && t[i] <= 'z') {
            FUZZ_CHECK(got[i] == t[i] - 'a' + 'A');
        } else {
            FUZZ_CHECK(got[i] == t[i]);
        }
    }
    // Upper-casing twice changes nothing more.
    FUZZ_CHECK(toUpperCase(got) == got);
}

// True when the whole text is one plain decimal number: sign, digits, fraction, exponent.
bool isPlainDecimal(std::string_view s) {
    // At least one digit must appear before or after the point, so "." and "+" are refused while
    // "1." and ".5" pass; an exponent needs a digit, and the whole text must be used.
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && isDigit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const size_t expStart = i;
        while (i < s.size() && isDigit(s[i])) ++i;
        if (i == expStart) return false;
    }
    return i == s.size();
}

// NaN never equals itself, so two NaNs count as the same result.
bool sameNumber(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void checkNumber(const Text& t) {
    const double v = toNumber(t);
    // toNumber never gives NaN, whatever the text.
    FUZZ_CHECK(!std::isnan(v));

    bool ascii = true;
    // A NUL also rules the text out, since strtod would stop reading at the NUL that c_str gives.
    for (const char c : t) ascii = ascii && !isLead(c) && c != '\0';
    if (ascii && isPlainDecimal(t)) FUZZ_CHECK(sameNumber(v, std::strtod(t.c_str(), nullptr)));

    if (ascii) {
        // The full-width forms read as their ASCII twins, and the full-width blank as a blank.
        Text wide;
        for (const char c : t) {
            // Each full-width character takes two bytes: a blank becomes A1 A1, and '1' (0x31)
            // becomes A3 followed by 0x31-0x21+0xA1 = 0xB1.
            if (c == ' ') {
                wide += "\xA1\xA1";
            } else if (c >= 0x21 && c <= 0x7E) {
                wide += '\xA3';
                wide += static_cast<char>(c - 0x21 + 0xA1);
            } else {
                wide += c;
            }
        }
        FUZZ_CHECK(sameNumber(toNumber(wide), v));
    }

    // The number ends at the first misfit: what follows it does not count.
    size_t i = 0;
    while (i < t.size()) i += isLead(t[i]) ? 2 : 1;
    // The walk ends exactly at the size only when no lead byte is left without its second byte.
    // For "\x81" it ends at 2, and the check is skipped because the appended 'x' would pair with
    // that lead byte.
    if (i == t.size()) FUZZ_CHECK(sameNumber(toNumber(t + "x1e5"), v));
}

void checkRound(double x, int decimals) {
    const double r = roundNumber(x, decimals);
    // Rounding is symmetric about zero, and that holds for NaN and the infinities too.
    FUZZ_CHECK(sameNumber(roundNumber(-x, decimals), -r));
    if (!std::isfinite(x)) return;
    const double scale = std::pow(10.0, decimals);
    // The checks below apply only to finite x whose scaled size stays under 1e15.
    if (std::fabs(x) * scale >= 1e15) return;
    // The result lies within half a step of x plus a small relative slack; with 2 decimals that is
    // 0.005 plus the slack.
    FUZZ_CHECK(std::fabs(r - x) <= 0.5 / scale + 1e-9 * std::fmax(1.0, std::fabs(x)));
    // Rounding an already rounded value changes nothing.
    FUZZ_CHECK(roundNumber(r, decimals) == r);
    // With no decimals, 2.5 gives 3 and -2.5 gives -3.
    if (decimals == 0) {
        // Half away from zero after the documented nudge.
        FUZZ_CHECK(r == std::copysign(std::round(std::fabs(x) + 1e-12), x));
    }
}

void checkTruncate(double x) {
    const int32_t got = truncateToInteger(x);
    constexpr auto kMax = std::numeric_limits<int32_t>::max();
    constexpr auto kMin = std::numeric_limits<int32_t>::min();
    // NaN gives 0, values at or past either int32 limit saturate to that limit, and everything
    // else is cut toward zero, so -2.7 gives -2.
    if (std::isnan(x)) {
        FUZZ_CHECK(got == 0);
    } else if (x >= static_cast<double>(kMax)) {
        FUZZ_CHECK(got == kMax);
    } else if (x <= static_cast<double>(kMin)) {
        FUZZ_CHECK(got == kMin);
    } else {
        FUZZ_CHECK(static_cast<double>(got) == std::trunc(x));
    }
}

// Rows are split on CR LF. A text with none gives one row, and a trailing CR LF gives a last empty
// row, so the list is never empty.
std::vector<std::string_view> tableRows(std::string_view table) {
    std::vector<std::string_view> rows;
    size_t begin = 0;
    for (;;) {
        const size_t end = table.find("\r\n", begin);
        rows.push_back(table.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
        if (end == std::string_view::npos) return rows;
        begin = end + 2;
    }
}

// Gives the part before the first '=', or the whole view when there is none.
std::string_view upToEquals(std::string_view s) { return s.substr(0, s.find('=')); }

// A code to look up: often the start of a real row, so that the tables are hit.
Text consumeCode(FuzzedDataProvider& in) {
    static const std::vector<std::string_view> reasons = tableRows(reasonTable);
    static const std::vector<std::string_view> fines = tableRows(fineTable);
    switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0: {
            const auto& rows = in.ConsumeBool() ? reasons : fines;
            // tableRows never returns an empty list, so this range is never inverted.
            const std::string_view row = rows[in.ConsumeIntegralInRange<size_t>(0, rows.size() - 1)];
            // Takes 0 to 7 leading bytes of a real row, then adds up to 3 random bytes.
            return Text(row.substr(0, in.ConsumeIntegralInRange<size_t>(0, 7))) + in.ConsumeRandomLengthString(3);
        }
        case 1:
            return toText(in.ConsumeIntegralInRange(0, 99999));
        default:
            return in.ConsumeRandomLengthString(8);
    }
}

void checkCodeRules(const Text& code, int32_t total) {
    static const std::vector<std::string_view> reasons = tableRows(reasonTable);
    static const std::vector<std::string_view> fines = tableRows(fineTable);

    std::optional<Text> expectedReason;
    for (const std::string_view row : reasons) {
        // The expected reason comes from the first row that starts with the code where no further
        // digit follows it, so "12" does not match a row beginning "123". The reason is what
        // follows the code up to the row's first '='.
        if (row.starts_with(code) && (row.size() == code.size() || !isDigit(row[code.size()]))) {
            expectedReason = Text(upToEquals(row.substr(code.size())));
            break;
        }
    }
    FUZZ_CHECK(reasonForCode(code) == expectedReason);

    int32_t points = total;
    const auto shown = pointsForCode(code, points);
    // The points hang on the code's second byte. "0" means nothing is shown and the total stays.
    // "7" shows as 12, so code "1702" with total 3 gives 15. Any other second byte is shown itself
    // and added.
    const Text second = textMid(code, 2, 1);
    if (second == "0") {
        FUZZ_CHECK(!shown && points == total);
    } else {
        FUZZ_CHECK(shown && *shown == (second == "7" ? Text("12") : second));
        FUZZ_CHECK(points == truncateToInteger(total + toNumber(*shown)));
    }

    std::optional<Text> amount;  // a real amount from the first row that begins with the code
    if (code == "1303" || code == "13031") {
        amount = "150";
    } else {
        for (const std::string_view row : fines) {
            if (!row.starts_with(code)) continue;
            const std::string_view a = upToEquals(row.substr(code.size()));
            // Only the first row that starts with the code counts. Its amount must be 1 to 4
            // digits with no leading zero, and an invalid one there leaves no amount at all.
            bool valid = !a.empty() && a.size() <= 4 && a[0] != '0';
            for (const char c : a) valid = valid && isDigit(c);
            if (valid) amount = Text(a);
            break;
        }
    }
    // Twice: the second answer comes from the remembered one.
    for (int round = 0; round < 2; ++round) {
        int32_t fine = total;
        const Text got = fineForCode(code, fine);
        if (!amount) {
            // With no amount the fine reads as unknown and the total is untouched.
            FUZZ_CHECK(got == msg::kUnknownFine && fine == total);
        } else {
            FUZZ_CHECK(got == *amount);
            const bool counted = code != "1303" && code != "13031";
            FUZZ_CHECK(fine == (counted ? truncateToInteger(total + toNumber(*amount)) : total));
        }
    }
}

}  // namespace
}  // namespace kestrane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrane;
    using namespace kestrane::fuzz;
    FuzzedDataProvider in(data, size);

    const Text t = in.ConsumeRandomLengthString(256);
    Text s;
    if (in.ConsumeBool() && !t.empty()) {
        // A piece of the text itself, so that matches (aligned or not) are common.
        const size_t from = in.ConsumeIntegralInRange<size_t>(0, t.size() - 1);
        // The piece takes up to 8 bytes from anywhere in t, so it may split a two-byte character.
        s = t.substr(from, in.ConsumeIntegralInRange<size_t>(0, 8));
    } else {
        s = in.ConsumeRandomLengthString(8);
    }

    checkFind(t, s, consumePosition(in, t.size()));
    checkMid(t, consumePosition(in, t.size()), consumePosition(in, t.size()));
    checkDelete(t, consumePosition(in, t.size()), consumePosition(in, t.size()));
    checkUpper(t);
    checkNumber(t);
    checkNumber(s);
    // bytesToText keeps the bytes up to the first NUL, or all of t when there is none.
    FUZZ_CHECK(bytesToText(t) == t.substr(0, t.find('\0')));

    // A number read from a text, any finite value, or any bit pattern (NaN and the infinities included).
    double x;
    switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0:
            x = toNumber(s);
            break;
        case 1:
            x = in.ConsumeFloatingPoint<double>();
            break;
        default: {
            const auto bits = in.ConsumeIntegral<uint64_t>();
            // Copying raw bits reaches NaNs, infinities and subnormals that the other cases seldom
            // give.
            std::memcpy(&x, &bits, sizeof x);
        }
    }
    checkRound(x, in.ConsumeIntegralInRange(0, 6));
    checkTruncate(x);

    const Text code = consumeCode(in);
    // The total is either any int32, which tests sums near the limits, or a small count from 0 to
    // 1000.
    checkCodeRules(code, in.ConsumeBool() ? in.ConsumeIntegral<int32_t>() : in.ConsumeIntegralInRange(0, 1000));
    return 0;
}
