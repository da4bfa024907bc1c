// The site's data time: the date of the site's data, read from its home page.
#pragma once

#include <string>
#include <string_view>

#include "platform/download.h"
#include "platform/text.h"

namespace kestrane {

inline constexpr const char* kTimeWorkFile = "/time.txt";

// The caption of the data-time label for a home page (GBK): "数据时间:" and the text of the element
// LaTime1 with every blank removed (a blank character, not a 0x20 byte inside a two-byte one), or the
// failure caption when the page has no LaTime1.
Text dataTimeCaption(std::string_view page);

// What the data-time fetch came to.
struct DataTimeResult {
    bool ok = false;
    Text line;                 // "数据时间:…", or the failure line
    DownloadOutcome download;  // how the download ended
};

// The end of the home page's download: the caption from the work file (a missing one reads as empty);
// the file is deleted when the caption could be read, and otherwise stays (the window deletes it when
// it closes).
DataTimeResult finishDataTime(const DownloadOutcome& outcome, const std::string& workFile);

}  // namespace kestrane
