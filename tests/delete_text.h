// Cutting bytes out of a text, for the tests of the text functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/text.h"

namespace kestrane {

// t less n bytes at pos; pos is held to 1 .. length + 1 and n to what remains.
inline Text deleteTextAt(std::string_view t, int64_t pos, int64_t n) {
    const auto len = static_cast<int64_t>(t.size());
    if (pos < 1) pos = 1;
    if (pos > len + 1) pos = len + 1;
    const int64_t remaining = len - pos + 1;
    if (n < 0) n = 0;
    if (n > remaining) n = remaining;
    Text out(t.substr(0, static_cast<size_t>(pos - 1)));
    out.append(t.substr(static_cast<size_t>(pos - 1 + n)));
    return out;
}

}  // namespace kestrane
