// Test helper: UTF-8 literals as GBK text, so tests read naturally.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/converter.h"

namespace kestrane::test {

inline Text gbk(const std::string& utf8) {
    Text out;
    if (!convertStrict("UTF-8", "GB18030", utf8, out)) throw std::runtime_error("not UTF-8: " + utf8);
    return out;
}

}  // namespace kestrane::test
