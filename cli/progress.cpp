#include "cli/progress.h"

#include <algorithm>
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kestrane::cli {

namespace {

// stderr is a terminal: on Windows a console (the C library also counts the NUL device as a terminal).
bool onTerminal() {
#ifdef _WIN32
    const intptr_t os = _get_osfhandle(_fileno(stderr));
    DWORD mode = 0;
    return os != -1 && os != 0 && GetConsoleMode(reinterpret_cast<HANDLE>(os), &mode);
#else
    return isatty(fileno(stderr)) != 0;
#endif
}

}  // namespace

ProgressBar::ProgressBar() : enabled_(onTerminal()) {}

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
#ifdef _WIN32
    // A console may not take escape sequences: the bar is overwritten with blanks.
    if (shown_) std::fprintf(stderr, "\r%48s\r", "");
#else
    if (shown_) std::fputs("\r\x1b[K", stderr);
#endif
    shown_ = false;
    enabled_ = false;
}

}  // namespace kestrane::cli
