/*
 * Converts window text between UTF-16 and the UTF-8 or GBK byte strings using the Win32 conversion
 * calls. Each UTF-8 direction first asks for the needed length and then fills a buffer of that
 * size. An empty input, or one the call rejects, gives an empty result. GBK output is produced one
 * character at a time through code page 936.
 */
#include "winwindow/wide_text.h"

#include <windows.h>

#include "platform/converter.h"

namespace kestrane {

namespace {

constexpr UINT kGbk = 936;

// The GBK form of one character (a surrogate pair is one), false when it has none.
bool gbkChar(const wchar_t* ch, int units, std::string& out) {
    BOOL usedDefault = FALSE;
    char buf[8];
    // WC_NO_BEST_FIT_CHARS stops a lookalike substitute, so a missing character sets usedDefault
    // instead of converting silently.
    const int n = WideCharToMultiByte(kGbk, WC_NO_BEST_FIT_CHARS, ch, units, buf, sizeof buf, nullptr, &usedDefault);
    if (n <= 0 || usedDefault) return false;
    out.assign(buf, static_cast<size_t>(n));
    return true;
}

// A high surrogate with a unit after it counts as a pair. At the last index it counts as 1: for a
// two-unit string at i = 1, i + 1 = 2 is not below 2.
int unitsAt(const std::wstring& w, size_t i) { return (w[i] >= 0xD800 && w[i] <= 0xDBFF && i + 1 < w.size()) ? 2 : 1; }

}  // namespace

std::wstring wideFromUtf8(const std::string& utf8) {
    if (utf8.empty()) return {};
    // A null output buffer makes this call return only the needed number of UTF-16 units.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string utf8FromWide(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Texts from the site were converted to GB18030, of which GBK is the two-byte part: the converter's
// lenient path reads both.
std::wstring wideFromGbk(const Text& gbk) { return wideFromUtf8(gbkToUtf8(gbk)); }

Text gbkFromWide(const std::wstring& wide) {
    Text out;
    std::string one;
    for (size_t i = 0; i < wide.size();) {
        const int n = unitsAt(wide, i);
        // An emoji written as a surrogate pair is converted as one character, so it becomes a
        // single "?".
        out += gbkChar(wide.data() + i, n, one) ? one : std::string("?");
        i += static_cast<size_t>(n);
    }
    return out;
}

int gbkLength(const std::wstring& wide) {
    int total = 0;
    std::string one;
    for (size_t i = 0; i < wide.size();) {
        const int n = unitsAt(wide, i);
        // This stops at the first character with no GBK form, without scanning the rest.
        if (!gbkChar(wide.data() + i, n, one)) return -1;
        total += static_cast<int>(one.size());
        i += static_cast<size_t>(n);
    }
    return total;
}

}  // namespace kestrane
