// For the start-up benchmarks: ends the program at the end of its window's first paint. It prints the
// milliseconds since KESTRANE_BENCH_T0 (CLOCK_MONOTONIC nanoseconds, read by the parent just before it
// started the program) and leaves at once, so that the peak memory the parent sees is the one up to the
// first paint.
#pragma once

#include <time.h>

#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace bench {

inline double millisecondsSinceStart() {
    const char* t0 = std::getenv("KESTRANE_BENCH_T0");
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double ns = static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
    return t0 ? (ns - std::strtod(t0, nullptr)) / 1e6 : 0.0;
}

// Calls then() once, after the whole first paint of w (its children's and the flush included).
class FirstPaint : public QObject {
public:
    FirstPaint(QWidget* w, std::function<void()> then) : QObject(w), then_(std::move(then)) {
        w->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            QTimer::singleShot(0, this, [this] { then_(); });
        }
        return false;
    }

private:
    std::function<void()> then_;
    bool seen_ = false;
};

[[noreturn]] inline void printStartAndExit() {
    std::printf("%.3f\n", millisecondsSinceStart());
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace bench
