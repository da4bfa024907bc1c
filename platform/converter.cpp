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

constexpr int kMaxConversionCalls = 12;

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
    // GB18030 output is rarely longer than the UTF-8 input; a full buffer grows by half the input.
    const size_t growth = in.size() / 2 + 128;
    Bytes out(in.size() + 128, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    size_t written = 0;
    for (int call = 1;; ++call) {
        char* dst = out.data() + written;
        size_t dstLeft = out.size() - written;
        const size_t r = iconv(c->cd, &src, &srcLeft, &dst, &dstLeft);
        written = out.size() - dstLeft;
        if (r != static_cast<size_t>(-1)) break;
        // EILSEQ (invalid) and EINVAL (cut at the end) give nothing; a full buffer grows, a few times.
        if (errno != E2BIG || call >= kMaxConversionCalls) return {};
        out.resize(out.size() + growth);
    }
    char* dst = out.data() + written;
    size_t dstLeft = out.size() - written;
    if (iconv(c->cd, nullptr, nullptr, &dst, &dstLeft) == static_cast<size_t>(-1)) return {};
    out.resize(out.size() - dstLeft);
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
