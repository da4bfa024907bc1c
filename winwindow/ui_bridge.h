// Carries control changes from download threads to the window's thread, in order, through its
// message queue.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace kestrane {

class UiBridge {
public:
    // The message the window hands to drain() when it arrives.
    static constexpr UINT kDrainMessage = WM_APP + 1;

    void attach(HWND window) { window_ = window; }
    // Runs f on the window's thread after everything queued before it, and waits until it has run.
    // False when the window is closing: f then does not run.
    bool call(std::function<void()> f);
    // Queues f for the window's thread and returns at once; it runs in order with everything else.
    void post(std::function<void()> f);
    // Window's thread: runs what is queued.
    void drain();
    // From now on nothing queued runs and every waiting caller returns. Window's thread only.
    void close();
    bool closed() const;

private:
    // With the lock held.
    void enqueue(std::function<void()> f);

    HWND window_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    uint64_t queued_ = 0;  // items ever queued
    uint64_t ran_ = 0;     // items taken off the queue (run, or dropped after close)
    bool scheduled_ = false;
    bool closed_ = false;
};

}  // namespace kestrane
