#include "cli/terminal.h"

#include <clocale>
#include <cstring>

#include "platform/converter.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <langinfo.h>
#endif

namespace kestrane::cli {

namespace {

// True when the terminal speaks a GB encoding; otherwise it is taken as UTF-8 (a plain C locale
// included, so Chinese output stays readable there).
bool gbTerminal = false;

#ifndef _WIN32
bool isGbCodeset(const char* codeset) {
    if (!codeset) return false;
    const bool gbPrefix = (codeset[0] == 'G' || codeset[0] == 'g') && (codeset[1] == 'B' || codeset[1] == 'b');
    return gbPrefix || std::strcmp(codeset, "CP936") == 0;
}
#endif

}  // namespace

void initTerminal() {
#ifdef _WIN32
    gbTerminal = GetConsoleOutputCP() == 936;
#else
    std::setlocale(LC_ALL, "");
    gbTerminal = isGbCodeset(nl_langinfo(CODESET));
#endif
}

std::string toTerminal(std::string_view gbk) { return gbTerminal ? std::string(gbk) : gbkToUtf8(gbk); }

std::string utf8ToTerminal(std::string_view utf8) {
    if (!gbTerminal) return std::string(utf8);
    std::string out;
    return convertStrict("UTF-8", "GB18030", utf8, out) ? out : std::string(utf8);
}

bool argumentToGbk(std::string_view arg, Text& gbk) {
    if (gbTerminal) {
        gbk = Text(arg);
        return true;
    }
    return convertStrict("UTF-8", "GBK", arg, gbk);
}

}  // namespace kestrane::cli
