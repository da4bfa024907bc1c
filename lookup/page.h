// Reading a downloaded page: the site sends UTF-8; the program works on GB18030 (GBK) text.
#pragma once

#include <string_view>

#include "platform/text.h"

namespace kestrane {

// The page converted from UTF-8 to GB18030, up to its first zero byte; empty when any byte sequence
// is not valid UTF-8.
Text pageTextFromBytes(std::string_view utf8);

}  // namespace kestrane
