// Text primitives. A Text is a GBK byte string: a byte of 0x80 or more starts a two-byte character.
// Lengths count bytes and positions are 1-based byte positions; -1 means "not found".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrane {

using Text = std::string;   // GBK bytes
using Bytes = std::string;  // raw bytes (file contents, converter input and output)

int32_t textLength(std::string_view t);
// n bytes from start, cut at the end; empty if start < 1, start > length or n <= 0.
Text textMid(std::string_view t, int64_t start, int64_t n);
// First s at or after start (start < 1 counts as 1), matching only where characters begin, counting
// from start. An empty s is found at 1 when the searched part is not empty.
int32_t findText(std::string_view t, std::string_view s, int64_t start);
// a-z to A-Z, leaving the second bytes of two-byte characters alone.
Text toUpperCase(std::string_view t);
// The full-width forms A3A1-A3FE count as their ASCII twins and A1A1 as a blank; then optional white
// space, sign, digits, fraction and exponent up to the first misfit. No number gives 0.
double toNumber(std::string_view t);
Text toText(int64_t v);
// Bytes as text: up to the first zero byte.
Text bytesToText(std::string_view bytes);
// Half away from zero, after a nudge of 1e-12 that absorbs binary representation error.
double roundNumber(double x, int decimals);
// Toward zero, held to the int32 range (NaN gives 0).
int32_t truncateToInteger(double x);
bool textEquals(std::string_view a, std::string_view b);

template <typename... Parts>
Text concatText(const Parts&... parts) {
    Text out;
    out.reserve((std::string_view(parts).size() + ... + 0));
    (out.append(std::string_view(parts)), ...);
    return out;
}

}  // namespace kestrane
