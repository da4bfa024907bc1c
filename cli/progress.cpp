#include "cli/progress.h"

#include <algorithm>
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace kestrane::cli {

ProgressBar::ProgressBar() : enabled_(isatty(fileno(stderr)) != 0) {}

void ProgressBar::show(int percent) {
    std::lock_guard lock(mutex_);
    if (!enabled_) return;
    constexpr int kWidth = 40;
    percent = std::clamp(percent, 0, 100);
    const int filled = percent * kWidth / 100;
    std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(static_cast<size_t>(filled), '#').c_str(),
                 std::string(static_cast<size_t>(kWidth - filled), '.').c_str(), percent);
    std::fflush(stderr);
    shown_ = true;
}

void ProgressBar::end() {
    std::lock_guard lock(mutex_);
    if (shown_) std::fputs("\r\x1b[K", stderr);
    shown_ = false;
    enabled_ = false;
}

}  // namespace kestrane::cli
