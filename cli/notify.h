// A notice on the desktop: the notification service on Linux (over the session bus, through GIO loaded
// when first needed), a balloon of the notification area on Windows.
#pragma once

#include <atomic>
#include <string>

namespace kestrane::cli {

// Shows title and body (UTF-8); returns what went wrong, or an empty string. It takes a few seconds at
// most, and ends at once when stop is set (with an empty string: the caller knows why).
std::string showDesktopNotice(const std::string& title, const std::string& body, const std::atomic<bool>& stop);

}  // namespace kestrane::cli
