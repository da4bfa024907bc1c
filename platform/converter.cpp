#include "platform/converter.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

namespace kestrane {

struct ConverterState {
    iconv_t cd;
};

namespace {

void destroy(ConverterState* s) {
    if (s) {
        iconv_close(s->cd);
        delete s;
    }
}

}  // namespace

Converter openConverter(const char* from, const char* to) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return Converter(nullptr, destroy);
    return Converter(new ConverterState{cd}, destroy);
}

void closeConverter(Converter& c) { c.reset(); }

Bytes convertBytes(const Converter& c, std::string_view in) {
    if (!c || in.empty()) return {};
    iconv(c->cd, nullptr, nullptr, nullptr, nullptr);
    // Converted through a buffer of the stack into room reserved for about as many bytes as came in
    // (GB18030 is rarely longer than UTF-8): nothing is filled before it is written.
    Bytes out;
    out.reserve(in.size() + 16);
    char buf[16384];
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    for (bool flushed = false; !flushed;) {
        char* dst = buf;
        size_t dstLeft = sizeof buf;
        size_t r;
        if (srcLeft > 0) {
            r = iconv(c->cd, &src, &srcLeft, &dst, &dstLeft);
        } else {  // the end: whatever a stateful encoding still holds
            r = iconv(c->cd, nullptr, nullptr, &dst, &dstLeft);
            flushed = r != static_cast<size_t>(-1);
        }
        // EILSEQ (invalid) and EINVAL (cut at the end) give nothing; a full buffer is emptied and goes on.
        if (r == static_cast<size_t>(-1) && errno != E2BIG) return {};
        out.append(buf, sizeof buf - dstLeft);
    }
    return out;
}

std::string gbkToUtf8(std::string_view gbk) {
    // Plain ASCII reads the same in both encodings.
    if (std::all_of(gbk.begin(), gbk.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
        return std::string(gbk);
    }
    static thread_local Converter c = openConverter("GB18030", "UTF-8");
    std::string out;
    if (!c) return out;
    iconv(c->cd, nullptr, nullptr, nullptr, nullptr);
    out.reserve(gbk.size() * 3 / 2 + 4);
    char* src = const_cast<char*>(gbk.data());
    size_t srcLeft = gbk.size();
    char buf[4096];
    while (srcLeft > 0) {
        char* dst = buf;
        size_t dstLeft = sizeof buf;
        const size_t r = iconv(c->cd, &src, &srcLeft, &dst, &dstLeft);
        out.append(buf, sizeof buf - dstLeft);
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            out.append("\xEF\xBF\xBD");  // U+FFFD for the byte that does not convert
            ++src;
            --srcLeft;
            iconv(c->cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

}  // namespace kestrane
