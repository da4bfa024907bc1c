// Keeps download events away from state that is going away: a handler passes the gate only while it
// is open, and closing it waits (with a bound) for the handlers inside to leave.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrane {

class EventGate {
public:
    // True when the handler may run; it must then call leave().
    bool enter() {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        ++inside_;
        return true;
    }
    void leave() {
        std::lock_guard lock(mutex_);
        --inside_;
        left_.notify_all();
    }
    // No handler passes any more.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // Waits at most timeoutMs for the handlers inside to leave; true when none is left.
    bool waitEmpty(int timeoutMs) {
        std::unique_lock lock(mutex_);
        return left_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return inside_ == 0; });
    }

    // Runs f() inside the gate, or returns fallback when the gate is closed.
    template <typename F, typename R>
    R pass(F&& f, R fallback) {
        if (!enter()) return fallback;
        struct Leave {
            EventGate* g;
            ~Leave() { g->leave(); }
        } leave{this};
        return f();
    }

private:
    std::mutex mutex_;
    std::condition_variable left_;
    bool closed_ = false;
    int inside_ = 0;
};

}  // namespace kestrane
