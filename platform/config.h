// The program's configuration: the site's and the home page's addresses.
#pragma once

#include "platform/text.h"

namespace kestrane {

// The traffic-police site's address (scheme and host, no trailing "/"): KESTRANE_SITE_URL from the
// environment when set, else the address the program was built with.
Text siteAddress();
// The software's home page.
Text homePageAddress();

}  // namespace kestrane
