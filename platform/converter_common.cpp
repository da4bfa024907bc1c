// What the converter gives on every system, over its open, convert and close.
#include "platform/converter.h"

namespace kestrane {

bool convertStrict(const char* from, const char* to, std::string_view in, std::string& out) {
    out.clear();
    if (in.empty()) return true;
    Converter c = openConverter(from, to);
    if (!c) return false;
    out = convertBytes(c, in);
    return !out.empty();
}

}  // namespace kestrane
