/*
 * Gives the site and home page addresses; an unset or empty KESTRANE_SITE_URL falls back to the
 * built-in site, with trailing slashes stripped.
 */
#include "platform/config.h"

#include <cstdlib>

namespace kestrane {

Text siteAddress() {
    const char* env = std::getenv("KESTRANE_SITE_URL");
    Text site = (env && *env) ? Text(env) : Text(KESTRANE_DEFAULT_SITE_URL);
    while (!site.empty() && site.back() == '/') site.pop_back();
    return site;
}

Text homePageAddress() { return KESTRANE_HOME_URL; }

}  // namespace kestrane
