#include "datatime/data_time.h"

#include "lookup/messages.h"
#include "lookup/page.h"
#include "platform/files.h"

namespace kestrane {

namespace {

constexpr std::string_view kTimeId = "LaTime1";
constexpr std::string_view kSpanEnd = "</span>";
constexpr int32_t kTextOffset = 9;  // the id's 7 bytes and the 2 that close the opening tag

}  // namespace

Text dataTimeCaption(std::string_view page) {
    const int32_t id = findText(page, kTimeId, 1);
    if (id == -1) return Text(msg::kDataTimeFailure);
    const int32_t spanEnd = findText(page, kSpanEnd, id);
    Text time = textMid(page, static_cast<int64_t>(id) + kTextOffset, static_cast<int64_t>(spanEnd) - id - kTextOffset);
    // Every blank goes, the one between date and time too; a 0x20 that is the second byte of a two-byte
    // character stays with it.
    Text kept;
    kept.reserve(time.size());
    for (size_t i = 0; i < time.size(); ++i) {
        const auto byte = static_cast<unsigned char>(time[i]);
        if (byte >= 0x80 && i + 1 < time.size()) {
            kept.append(time, i, 2);
            ++i;
        } else if (byte != ' ') {
            kept.push_back(time[i]);
        }
    }
    return concatText(msg::kDataTimePrefix, kept);
}

DataTimeResult finishDataTime(const DownloadOutcome& outcome, const std::string& workFile) {
    DataTimeResult result;
    result.download = outcome;
    Text page;
    readPageText(workFile, page);
    result.line = dataTimeCaption(page);
    result.ok = result.line.starts_with(msg::kDataTimePrefix);
    if (result.ok) deleteFile(workFile);
    return result;
}

}  // namespace kestrane
