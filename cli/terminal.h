// The terminal's side of kestrane-query: its encoding, and the texts it prints.
#pragma once

#include <string>
#include <string_view>

#include "platform/text.h"

namespace kestrane::cli {

// Prepares the locale; call once at start.
void initTerminal();
// GBK text in the terminal's encoding.
std::string toTerminal(std::string_view gbk);
// UTF-8 text (the program's messages) in the terminal's encoding.
std::string utf8ToTerminal(std::string_view utf8);
// An argument in the terminal's encoding as GBK; false when it does not convert.
bool argumentToGbk(std::string_view arg, Text& gbk);

}  // namespace kestrane::cli
