#include "lookup/page.h"

#include "platform/converter.h"

namespace kestrane {

Text pageTextFromBytes(std::string_view utf8) {
    Converter c = openConverter("UTF-8", "GB18030");
    Bytes converted = convertBytes(c, utf8);
    closeConverter(c);
    const auto zero = converted.find('\0');
    if (zero != Bytes::npos) converted.resize(zero);
    return converted;
}

ReadStatus readPageText(const std::string& path, Text& pageText) {
    pageText.clear();
    Bytes bytes;
    const ReadStatus status = readRegularFile(path, kMaxPageBytes, bytes, true);
    if (status == ReadStatus::Ok) pageText = pageTextFromBytes(bytes);
    return status;
}

}  // namespace kestrane
