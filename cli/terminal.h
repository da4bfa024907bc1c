// The terminal's side of kestrane-query: its encoding, and the texts it prints.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace kestrane::cli {

// Prepares the locale; call once at start. On Windows the terminal's encoding is UTF-8 within the
// program: a console is written in UTF-16 (see writeTerminal); a file or pipe gets the text in the
// console's output code page when the process has a console (936 on a Chinese Windows, as the
// console's own commands and scripts read a program's output), else in UTF-8.
void initTerminal();
// Writes text in the terminal's encoding (as the functions below give it) to stream. On a Windows
// console, through the console's UTF-16 call, so that Chinese shows whatever its code page; to a file
// or pipe there, in the code page initTerminal chose; elsewhere the bytes as they are.
void writeTerminal(std::FILE* stream, std::string_view text);
// Writes UTF-8 that stays UTF-8 in a file or pipe whatever the console's code page (JSON); a Windows
// console gets it through its UTF-16 call as writeTerminal does.
void writeUtf8(std::FILE* stream, std::string_view utf8);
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
