#include "lookup/page.h"

#include <cstdint>
#include <cstring>

#include "platform/converter.h"

namespace kestrane {

namespace {

// The pieces a page is converted in: the converter's buffers stay small, whatever the page's size.
constexpr size_t kPieceBytes = size_t{1} << 16;
// Runs of plain ASCII at least this long (the page's markup) are copied, not converted.
constexpr size_t kAsciiRun = 32;

bool isAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// The first byte at or after from that is not ASCII, or the end.
size_t skipAscii(std::string_view s, size_t from) {
    constexpr uint64_t kHighBits = 0x8080808080808080ULL;
    while (from + 8 <= s.size()) {
        uint64_t word;
        std::memcpy(&word, s.data() + from, 8);
        if (word & kHighBits) break;
        from += 8;
    }
    while (from < s.size() && isAscii(s[from])) ++from;
    return from;
}

// The length of the longest start of s that ends where a UTF-8 character ends. At most the last three
// bytes are left over: the start of a character that the next piece finishes.
size_t wholeCharacters(std::string_view s) {
    const size_t n = s.size();
    for (size_t back = 1; back <= 4 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(s[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte
        const size_t length = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        return length > back ? n - back : n;
    }
    return n;  // no character starts in the last four bytes: not UTF-8, as the conversion finds
}

// UTF-8 arriving in pieces, converted to GB18030 as it comes. The pieces are cut only between
// characters, so the text is the same as the whole input's in one conversion, and empty when any
// sequence is invalid or the input ends inside a character.
class PageConversion {
public:
    explicit PageConversion(Text& out) : out_(out), converter_(openConverter("UTF-8", "GB18030")) { out_.clear(); }

    bool add(std::string_view piece) {
        if (!carry_.empty()) {
            carry_.append(piece);
            piece = carry_;
        }
        const size_t whole = wholeCharacters(piece);
        if (!convertWhole(piece.substr(0, whole))) return fail();
        carry_ = Bytes(piece.substr(whole));
        return true;
    }

    bool finish() { return carry_.empty() || fail(); }

private:
    // Text of whole characters. ASCII reads the same in both encodings, and an ASCII byte is a character
    // of its own in UTF-8: the long runs of it are copied, and the converter takes what lies between.
    bool convertWhole(std::string_view in) {
        size_t from = 0;  // the start of what still goes through the converter
        for (size_t i = 0; i < in.size();) {
            if (!isAscii(in[i])) {
                ++i;
                continue;
            }
            const size_t end = skipAscii(in, i);
            if (end - i >= kAsciiRun) {
                if (i > from && !convert(in.substr(from, i - from))) return false;
                out_.append(in.data() + i, end - i);
                from = end;
            }
            i = end;
        }
        return from == in.size() || convert(in.substr(from));
    }

    bool convert(std::string_view in) {
        const Bytes converted = convertBytes(converter_, in);
        out_ += converted;
        return !converted.empty();
    }

    bool fail() {
        out_.clear();
        carry_.clear();
        return false;
    }

    Text& out_;
    Converter converter_;
    Bytes carry_;  // the unfinished character at the end of the last piece
};

}  // namespace

Text pageTextFromBytes(std::string_view utf8) {
    Text converted;
    converted.reserve(utf8.size());
    PageConversion conversion(converted);
    for (size_t at = 0; at < utf8.size(); at += kPieceBytes) {
        if (!conversion.add(utf8.substr(at, kPieceBytes))) return {};
    }
    if (!conversion.finish()) return {};
    const auto zero = converted.find('\0');
    if (zero != Bytes::npos) converted.resize(zero);
    return converted;
}

ReadStatus readPageText(const std::string& path, Text& pageText, bool* utf8) {
    // The file is converted as it is read, up to its first zero byte: the page is never held twice.
    PageConversion conversion(pageText);
    bool converted = true;
    const ReadStatus status =
        readRegularFileInPieces(path, kMaxPageBytes, true, [&](std::string_view piece, uint64_t fileSize) {
            if (pageText.empty()) pageText.reserve(static_cast<size_t>(fileSize));
            converted = converted && conversion.add(piece);
            return true;
        });
    if (status == ReadStatus::Ok && converted) converted = conversion.finish();
    if (utf8) *utf8 = status != ReadStatus::Ok || converted;
    if (status != ReadStatus::Ok || !converted) pageText.clear();
    return status;
}

}  // namespace kestrane
