// What the fuzz targets share: a check that stops the run, a strict UTF-8 decoder and a plain
// reference of the GBK text search.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

// Stops the run (libFuzzer then writes the input as a crash) when an invariant does not hold.
#define FUZZ_CHECK(cond)                                                                      \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)

namespace kestrane::fuzz {

// The code points of a UTF-8 text, or nothing when it is not well-formed UTF-8 (overlong forms,
// surrogates, values past U+10FFFF and cut sequences count as malformed).
inline std::optional<std::vector<char32_t>> decodeUtf8(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        int extra;
        char32_t cp;
        char32_t min;
        if (b < 0x80) {
            extra = 0, cp = b, min = 0;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3, cp = b & 0x07, min = 0x10000;
        } else {
            return std::nullopt;
        }
        if (s.size() - i <= static_cast<size_t>(extra)) return std::nullopt;
        for (int k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
            if ((c & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        out.push_back(cp);
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

inline bool isUtf8(std::string_view s) { return decodeUtf8(s).has_value(); }

// findText as its contract reads, done the plain way: walk the characters from start (a byte of 0x80
// or more starts a two-byte character) and compare at each.
inline int32_t referenceFind(std::string_view t, std::string_view s, int64_t start) {
    if (start < 1) start = 1;
    const auto len = static_cast<int64_t>(t.size());
    if (start > len) return -1;
    if (s.empty()) return 1;
    for (auto p = static_cast<size_t>(start - 1); p < t.size(); p += static_cast<unsigned char>(t[p]) >= 0x80 ? 2 : 1) {
        if (t.substr(p).starts_with(s)) return static_cast<int32_t>(p + 1);
    }
    return -1;
}

}  // namespace kestrane::fuzz
