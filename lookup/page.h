// Reading a downloaded page: the site sends UTF-8; the program works on GB18030 (GBK) text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/text.h"

namespace kestrane {

// The page converted from UTF-8 to GB18030, up to its first zero byte; empty when any byte sequence
// is not valid UTF-8.
Text pageTextFromBytes(std::string_view utf8);

// The largest page file read: as large as the longest download.
inline constexpr uint64_t kMaxPageBytes = uint64_t{256} << 20;

// A downloaded page (a work file, or a saved page) as text: its bytes up to the first zero byte (the text
// ends there anyway, and a work file's unwritten tail is all zeros), so memory follows what arrived, not
// what was announced. Only a regular file of at most kMaxPageBytes is read. utf8, when given, tells whether
// the bytes were valid UTF-8 (the text is empty when they were not).
ReadStatus readPageText(const std::string& path, Text& pageText, bool* utf8 = nullptr);

}  // namespace kestrane
