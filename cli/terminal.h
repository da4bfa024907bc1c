// The terminal's side of kestrane-query: its encoding, and the texts it prints.
#pragma once

#include <string>
#include <string_view>

#include "platform/text.h"

namespace kestrane::cli {

// Prepares the locale; call once at start.
void initTerminal();
// GBK text in the terminal's encoding, safe to print: control characters (C0, DEL and C1, line breaks
// included) and the characters that reorder text on screen (bidirectional marks, embeddings, overrides
// and isolates) become blanks, so nothing from the site can move the cursor, retitle or clear the
// terminal, or disguise what is shown.
std::string toTerminal(std::string_view gbk);
// The same for UTF-8 text: every such character becomes a blank.
std::string terminalSafe(std::string_view utf8);
// UTF-8 text (the program's messages) in the terminal's encoding.
std::string utf8ToTerminal(std::string_view utf8);
// An argument in the terminal's encoding as GBK; false when it does not convert.
bool argumentToGbk(std::string_view arg, Text& gbk);

}  // namespace kestrane::cli
