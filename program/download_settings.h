// What every download of a run shares: where the work files live and which proxy to use.
#pragma once

#include <cstdint>

#include "platform/text.h"

namespace kestrane {

struct DownloadSettings {
    Text runDirectory;  // where the work files live, no trailing separator
    int32_t proxyEnabled = 0;
    Text proxyHost;
    Text proxyPort;
    Text siteUrl;  // scheme and host, no trailing "/"

    // The proxy text of a download task: host:port.
    Text proxyText() const { return concatText(proxyHost, ":", proxyPort); }
};

}  // namespace kestrane
