#include "cli/terminal.h"

#include <algorithm>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstring>

#include "platform/converter.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <langinfo.h>
#endif

namespace kestrane::cli {

namespace {

// True when the terminal speaks a GB encoding; otherwise it is taken as UTF-8 (a plain C locale
// included, so Chinese output stays readable there).
bool gbTerminal = false;

#ifdef _WIN32
// The code page of the text that goes to a file or pipe (see redirectedCodePage).
unsigned redirectedPage = CP_UTF8;
unsigned redirectedCodePage(unsigned consoleOutputCodePage);
#endif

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
    gbTerminal = false;
    redirectedPage = redirectedCodePage(GetConsoleOutputCP());
#else
    std::setlocale(LC_ALL, "");
    gbTerminal = isGbCodeset(nl_langinfo(CODESET));
#endif
}

#ifdef _WIN32
namespace {

// The console behind stream; null when it goes to a file, a pipe or nowhere.
HANDLE consoleOf(std::FILE* stream) {
    const intptr_t os = _get_osfhandle(_fileno(stream));
    if (os == -1 || os == 0) return nullptr;
    const auto handle = reinterpret_cast<HANDLE>(os);
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) ? handle : nullptr;
}

// UTF-8 as UTF-16; a byte that is no character becomes U+FFFD.
std::wstring utf16Of(std::string_view utf8) {
    std::wstring out;
    if (utf8.empty() || utf8.size() > static_cast<size_t>(INT_MAX)) return out;
    const int len = static_cast<int>(utf8.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, nullptr, 0);
    if (n <= 0) return out;
    out.resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, out.data(), n);
    return out;
}

// The whole text to the console; false when the console takes none of it.
bool writeConsole(HANDLE console, std::string_view utf8) {
    const std::wstring wide = utf16Of(utf8);
    size_t at = 0;
    while (at < wide.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(wide.size() - at, 8192));
        DWORD written = 0;
        if (!WriteConsoleW(console, wide.data() + at, chunk, &written, nullptr) || written == 0) return at > 0;
        at += written;
    }
    return true;
}

// UTF-8 in the code page page, a character the page lacks as its default character ("?"); false when
// the text does not convert.
bool inCodePage(std::string_view utf8, unsigned page, std::string& out) {
    const std::wstring wide = utf16Of(utf8);
    if (wide.empty() || wide.size() > static_cast<size_t>(INT_MAX)) return false;
    const int len = static_cast<int>(wide.size());
    const int n = WideCharToMultiByte(page, 0, wide.data(), len, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return false;
    out.assign(static_cast<size_t>(n), '\0');
    return WideCharToMultiByte(page, 0, wide.data(), len, out.data(), n, nullptr, nullptr) == n;
}

// To the console when stream is one; false otherwise.
bool toConsole(std::FILE* stream, std::string_view utf8) {
    HANDLE console = consoleOf(stream);
    if (!console) return false;
    std::fflush(stream);  // what went before through the C library comes first
    return writeConsole(console, utf8);
}

// The code page of text written to a file or pipe, from the console's output code page (0 when the
// process has no console): that page, or UTF-8 when there is no console, the console is set to UTF-8,
// or the system cannot convert to that page.
unsigned redirectedCodePage(unsigned consoleOutputCodePage) {
    if (consoleOutputCodePage == 0 || consoleOutputCodePage == CP_UTF8 || !IsValidCodePage(consoleOutputCodePage))
        return CP_UTF8;
    return consoleOutputCodePage;
}

}  // namespace
#endif

void writeTerminal(std::FILE* stream, std::string_view text) {
#ifdef _WIN32
    if (toConsole(stream, text)) return;
    if (std::string local; redirectedPage != CP_UTF8 && inCodePage(text, redirectedPage, local)) {
        std::fwrite(local.data(), 1, local.size(), stream);
        return;
    }
#endif
    std::fwrite(text.data(), 1, text.size(), stream);
}

void writeUtf8(std::FILE* stream, std::string_view utf8) {
#ifdef _WIN32
    if (toConsole(stream, utf8)) return;
#endif
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
}

namespace {

// True for a code point that must not reach a terminal as it is.
bool unsafeOnTerminal(uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;  // C0, DEL, C1
    switch (cp) {
        case 0x061C:  // ARABIC LETTER MARK
        case 0x200E:  // LEFT-TO-RIGHT MARK
        case 0x200F:  // RIGHT-TO-LEFT MARK
        case 0x2028:  // LINE SEPARATOR
        case 0x2029:  // PARAGRAPH SEPARATOR
            return true;
        default:
            return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);  // embeddings, overrides, isolates
    }
}

}  // namespace

std::string terminalSafe(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        size_t len = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            len = 1;
            cp = c;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07u;
        }
        bool valid = len > 0 && i + len <= n;
        for (size_t k = 1; valid && k < len; ++k) {
            valid = (p[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[i + k] & 0x3Fu);
        }
        if (valid && len > 1) {
            static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
            valid = cp >= kLeast[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (!valid) {
            out.append("\xEF\xBF\xBD");  // U+FFFD for a byte that is no character
            ++i;
        } else if (unsafeOnTerminal(cp)) {
            out.push_back(' ');
            i += len;
        } else {
            out.append(utf8.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string toTerminal(std::string_view gbk) {
    const std::string safe = terminalSafe(gbkToUtf8(gbk));
    if (!gbTerminal) return safe;
    std::string out;
    return convertStrict("UTF-8", "GB18030", safe, out) ? out : std::string(gbk.size(), '?');
}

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
