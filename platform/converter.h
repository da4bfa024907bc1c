// Encoding conversion between named encodings, on iconv (glibc's, or GNU libiconv where the C library
// has none).
#pragma once

#include <memory>
#include <string_view>

#include "platform/text.h"

namespace kestrane {

struct ConverterState;
using Converter = std::unique_ptr<ConverterState, void (*)(ConverterState*)>;

// A converter from one encoding to another; empty (null) when either name is unknown.
Converter openConverter(const char* from, const char* to);
// The whole input converted, or empty bytes: an invalid or cut sequence never yields part of the output.
Bytes convertBytes(const Converter& c, std::string_view in);
void closeConverter(Converter& c);

// Lenient conversion for showing texts at the program's edges (window, terminal): a sequence that does
// not convert becomes U+FFFD instead of emptying the whole text.
std::string gbkToUtf8(std::string_view gbk);
// Strict conversion: false (and empty output) when the input does not convert whole.
bool convertStrict(const char* from, const char* to, std::string_view in, std::string& out);

}  // namespace kestrane
