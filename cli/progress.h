// The progress bar kestrane-query shows on stderr while a page downloads (on a terminal only).
#pragma once

#include <mutex>

namespace kestrane::cli {

class ProgressBar {
public:
    ProgressBar();
    void show(int percent);
    // Clears the bar for good (before anything else is printed).
    void end();

private:
    std::mutex mutex_;
    bool enabled_;
    bool shown_ = false;
};

}  // namespace kestrane::cli
