#include "platform/text.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace kestrane {

namespace {

inline bool isLeadByte(unsigned char c) { return c >= 0x80; }

}  // namespace

int32_t textLength(std::string_view t) { return static_cast<int32_t>(t.size()); }

Text textMid(std::string_view t, int64_t start, int64_t n) {
    const auto len = static_cast<int64_t>(t.size());
    if (start < 1 || start > len || n <= 0) return {};
    return Text(t.substr(static_cast<size_t>(start - 1), static_cast<size_t>(std::min(n, len - start + 1))));
}

int32_t findText(std::string_view t, std::string_view s, int64_t start) {
    if (start < 1) start = 1;
    const auto len = static_cast<int64_t>(t.size());
    if (start > len) return -1;
    if (s.empty()) return 1;
    if (s.size() > t.size()) return -1;
    const auto* data = reinterpret_cast<const unsigned char*>(t.data());
    const auto first = static_cast<unsigned char>(s[0]);
    const size_t last = t.size() - s.size();  // the last position where s still fits
    // Candidates come from memchr; one counts as a match only where a character begins, counting from
    // start. A byte below 0x80 always ends a character (alone, or as a second byte), so walking back
    // over the run of high bytes before a candidate, at most to the last known character start, tells
    // by the run's parity whether the candidate begins a character. Every byte is walked at most once.
    size_t known = static_cast<size_t>(start - 1);  // a position where a character begins
    size_t i = known;
    while (i <= last) {
        const void* hit = std::memchr(data + i, first, last - i + 1);
        if (!hit) return -1;
        const auto j = static_cast<size_t>(static_cast<const unsigned char*>(hit) - data);
        size_t k = j;
        while (k > known && isLeadByte(data[k - 1])) --k;
        if ((j - k) % 2 == 0) {
            if ((s.size() == 1 || data[j + 1] == static_cast<unsigned char>(s[1])) &&
                std::memcmp(data + j, s.data(), s.size()) == 0) {
                return static_cast<int32_t>(j + 1);
            }
            known = j + (isLeadByte(data[j]) ? 2 : 1);
        } else {
            known = j + 1;  // j is a second byte; the next character begins after it
        }
        i = known;
    }
    return -1;
}

Text toUpperCase(std::string_view t) {
    Text out(t);
    for (size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (isLeadByte(c)) {
            ++i;  // the trail byte stays as it is
        } else if (c >= 'a' && c <= 'z') {
            out[i] = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

double toNumber(std::string_view t) {
    // Fold full-width characters to ASCII first.
    std::string s;
    s.reserve(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
        const auto c = static_cast<unsigned char>(t[i]);
        if (isLeadByte(c) && i + 1 < t.size()) {
            const auto d = static_cast<unsigned char>(t[i + 1]);
            if (c == 0xA3 && d >= 0xA1 && d <= 0xFE) {
                s.push_back(static_cast<char>(d - 0xA1 + 0x21));
            } else if (c == 0xA1 && d == 0xA1) {
                s.push_back(' ');
            } else {
                s.push_back(static_cast<char>(c));
                s.push_back(static_cast<char>(d));
            }
            ++i;
        } else {
            s.push_back(static_cast<char>(c));
        }
    }
    size_t i = 0;
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < s.size() && isSpace(s[i])) ++i;
    const size_t numberStart = i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t mantissaStart = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    size_t digits = i - mantissaStart;
    if (i < s.size() && s[i] == '.') {
        const size_t fracStart = ++i;
        while (i < s.size() && isDigit(s[i])) ++i;
        digits += i - fracStart;
    }
    if (digits == 0) return 0;
    size_t end = i;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        const size_t expDigits = j;
        while (j < s.size() && isDigit(s[j])) ++j;
        if (j > expDigits) end = j;
    }
    // The validated prefix is plain decimal, so strtod reads exactly it (no hex, inf or nan).
    const std::string number = s.substr(numberStart, end - numberStart);
    return std::strtod(number.c_str(), nullptr);
}

Text toText(int64_t v) { return std::to_string(v); }

Text bytesToText(std::string_view bytes) {
    const auto zero = bytes.find('\0');
    return Text(zero == std::string_view::npos ? bytes : bytes.substr(0, zero));
}

double roundNumber(double x, int decimals) {
    const double scale = std::pow(10.0, decimals);
    const double m = std::fabs(x) * scale + 1e-12;
    double whole = std::floor(m);
    if (m - whole >= 0.5) whole += 1;
    const double r = whole / scale;
    return x < 0 ? -r : r;
}

int32_t truncateToInteger(double x) {
    if (std::isnan(x)) return 0;
    const double t = std::trunc(x);
    if (t >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (t <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(t);
}

bool textEquals(std::string_view a, std::string_view b) { return a == b; }

}  // namespace kestrane
