// The window's texts: the core's GBK byte strings as the UTF-16 of the system's wide calls, and back.
#pragma once

#include <string>

#include "platform/text.h"

namespace kestrane {

// A core text for showing: a sequence that does not convert shows as U+FFFD.
std::wstring wideFromGbk(const Text& gbk);
// UTF-8 (addresses, file names) as UTF-16.
std::wstring wideFromUtf8(const std::string& utf8);
std::string utf8FromWide(const std::wstring& wide);
// A text typed by the user as GBK (code page 936); a character without a GBK form becomes "?".
Text gbkFromWide(const std::wstring& wide);
// The length of a text in GBK bytes, or -1 when a character has no GBK form.
int gbkLength(const std::wstring& wide);

}  // namespace kestrane
