// A notice on the desktop: the notification service on Linux (libnotify, loaded when first needed), a
// balloon of the notification area on Windows.
#pragma once

#include <string>

namespace kestrane::cli {

// Shows title and body (UTF-8); returns what went wrong, or an empty string.
std::string showDesktopNotice(const std::string& title, const std::string& body);

}  // namespace kestrane::cli
