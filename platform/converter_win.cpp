// The converter on Windows: the system's code pages (MultiByteToWideChar / WideCharToMultiByte) behind
// the same interface as the iconv one. Every conversion goes through UTF-16.
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "platform/converter.h"

namespace kestrane {

namespace {

constexpr UINT kUtf16Le = 1200;  // not a code page the two calls take: handled here
constexpr UINT kGbk = 936;
constexpr UINT kGb18030 = 54936;

bool sameName(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        const auto la = static_cast<unsigned char>(*a >= 'A' && *a <= 'Z' ? *a - 'A' + 'a' : *a);
        const auto lb = static_cast<unsigned char>(*b >= 'A' && *b <= 'Z' ? *b - 'A' + 'a' : *b);
        if (la != lb) return false;
    }
    return *a == *b;
}

// GB18030 where the system has it (Windows does; Wine 8 does not), else GBK, which is its two-byte part.
UINT gb18030CodePage() {
    static const UINT cp = IsValidCodePage(kGb18030) ? kGb18030 : kGbk;
    return cp;
}

// The code page for an encoding name; 0 when the name is unknown.
UINT codePageOf(const char* name) {
    if (!name) return 0;
    if (sameName(name, "UTF-8") || sameName(name, "UTF8")) return CP_UTF8;
    if (sameName(name, "GB18030")) return gb18030CodePage();
    if (sameName(name, "GBK") || sameName(name, "CP936")) return kGbk;
    if (sameName(name, "UTF-16LE")) return kUtf16Le;
    return 0;
}

bool isSurrogateFree(const std::wstring& w) {
    for (size_t i = 0; i < w.size(); ++i) {
        const wchar_t c = w[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= w.size() || w[i + 1] < 0xDC00 || w[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// Bytes in code page cp as UTF-16; false when any sequence is invalid or cut.
bool toWide(UINT cp, std::string_view in, std::wstring& out) {
    out.clear();
    if (in.empty()) return true;
    if (in.size() > static_cast<size_t>(INT_MAX) / 2) return false;
    if (cp == kUtf16Le) {
        if (in.size() % 2 != 0) return false;
        out.resize(in.size() / 2);
        for (size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<wchar_t>(static_cast<unsigned char>(in[2 * i]) |
                                          (static_cast<unsigned char>(in[2 * i + 1]) << 8));
        }
        return isSurrogateFree(out);
    }
    const int inLen = static_cast<int>(in.size());
    const int n = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, in.data(), inLen, nullptr, 0);
    if (n <= 0) return false;
    out.resize(static_cast<size_t>(n));
    if (MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, in.data(), inLen, out.data(), n) != n) return false;
    return isSurrogateFree(out);
}

// UTF-16 as bytes in code page cp; false when any character has no exact form there.
bool fromWide(UINT cp, const std::wstring& in, std::string& out) {
    out.clear();
    if (in.empty()) return true;
    if (cp == kUtf16Le) {
        out.resize(in.size() * 2);
        for (size_t i = 0; i < in.size(); ++i) {
            out[2 * i] = static_cast<char>(in[i] & 0xFF);
            out[2 * i + 1] = static_cast<char>((in[i] >> 8) & 0xFF);
        }
        return true;
    }
    if (in.size() > static_cast<size_t>(INT_MAX) / 4) return false;
    const int inLen = static_cast<int>(in.size());
    // UTF-8 and GB18030 take only WC_ERR_INVALID_CHARS and cannot report a default character; the other
    // code pages report one, without best-fit stand-ins.
    const bool exactPage = cp == CP_UTF8 || cp == kGb18030;
    const DWORD flags = exactPage ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL usedDefault = FALSE;
    BOOL* used = exactPage ? nullptr : &usedDefault;
    const int n = WideCharToMultiByte(cp, flags, in.data(), inLen, nullptr, 0, nullptr, used);
    if (n <= 0 || usedDefault) return false;
    out.resize(static_cast<size_t>(n));
    if (WideCharToMultiByte(cp, flags, in.data(), inLen, out.data(), n, nullptr, used) != n || usedDefault) {
        return false;
    }
    return true;
}

}  // namespace

struct ConverterState {
    UINT from;
    UINT to;
};

namespace {

void destroy(ConverterState* s) { delete s; }

}  // namespace

Converter openConverter(const char* from, const char* to) {
    const UINT f = codePageOf(from);
    const UINT t = codePageOf(to);
    if (f == 0 || t == 0) return Converter(nullptr, destroy);
    return Converter(new ConverterState{f, t}, destroy);
}

void closeConverter(Converter& c) { c.reset(); }

Bytes convertBytes(const Converter& c, std::string_view in) {
    if (!c || in.empty()) return {};
    std::wstring wide;
    if (!toWide(c->from, in, wide)) return {};
    // A multi-byte page may take a byte it does not define for some character: only input that comes
    // back byte for byte counts as valid.
    if (c->from != CP_UTF8 && c->from != kUtf16Le) {
        std::string back;
        if (!fromWide(c->from, wide, back) || back != in) return {};
    }
    Bytes out;
    if (!fromWide(c->to, wide, out)) return {};
    return out;
}

namespace {

// The length of the GB18030 character that starts at gb[i] by its shape (1, 2 or 4 bytes); 0 when no
// character starts there.
size_t gbCharLength(std::string_view gb, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(gb[i + k]); };
    if (b(0) < 0x80) return 1;
    if (b(0) == 0x80 || b(0) == 0xFF || i + 1 >= gb.size()) return 0;
    if (b(1) >= 0x30 && b(1) <= 0x39) {
        if (i + 3 >= gb.size()) return 0;
        return (b(2) >= 0x81 && b(2) <= 0xFE && b(3) >= 0x30 && b(3) <= 0x39) ? 4 : 0;
    }
    return 2;
}

void appendUtf8(const std::wstring& w, std::string& out) {
    if (w.empty()) return;
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return;
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data() + at, n, nullptr, nullptr);
}

}  // namespace

std::string gbkToUtf8(std::string_view gbk) {
    // Plain ASCII reads the same in both encodings.
    if (std::all_of(gbk.begin(), gbk.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
        return std::string(gbk);
    }
    const UINT cp = gb18030CodePage();
    std::string out;
    out.reserve(gbk.size() * 3 / 2 + 4);
    std::wstring wide;
    if (toWide(cp, gbk, wide)) {
        appendUtf8(wide, out);
        return out;
    }
    // Character by character: a sequence that does not convert gives U+FFFD for its first byte, and the
    // next byte starts over.
    size_t i = 0;
    size_t runStart = 0;
    auto flushRun = [&](size_t end) {
        if (end > runStart && toWide(cp, gbk.substr(runStart, end - runStart), wide)) appendUtf8(wide, out);
    };
    while (i < gbk.size()) {
        const size_t len = gbCharLength(gbk, i);
        if (len > 0 && toWide(cp, gbk.substr(i, len), wide)) {
            i += len;
            continue;
        }
        flushRun(i);
        out.append("\xEF\xBF\xBD");  // U+FFFD for the byte that does not convert
        ++i;
        runStart = i;
    }
    flushRun(i);
    return out;
}

}  // namespace kestrane
