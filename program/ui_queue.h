// Carries control changes from download threads to a window's UI thread, in order. The window gives the
// way to wake its UI thread (a queued call, a posted message); that thread then runs drain().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace kestrane {

class UiQueue {
public:
    // wake asks the UI thread to call drain() soon; it is called with the queue's lock held and must
    // not wait.
    explicit UiQueue(std::function<void()> wake) : wake_(std::move(wake)) {}
    UiQueue(const UiQueue&) = delete;
    UiQueue& operator=(const UiQueue&) = delete;

    // Runs f on the UI thread after everything queued before it, and waits until it has run. False when
    // the window is closing: f then does not run.
    bool call(std::function<void()> f);
    // Queues f for the UI thread and returns at once; it runs in order with everything else. False when
    // the window is closing: f is then dropped.
    bool post(std::function<void()> f);
    // Waits until a condition that the UI thread signals through notify() holds, or the window closes.
    // False when the window closed first.
    bool waitFor(const std::function<bool()>& done);
    void notify();
    // UI thread: runs what is queued.
    void drain();
    // From now on nothing queued runs and every waiting caller returns. UI thread only.
    void close();
    bool closed() const;

private:
    // With the lock held; returns the item's ticket.
    uint64_t enqueue(std::function<void()> f);

    std::function<void()> wake_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    uint64_t queued_ = 0;  // items ever queued
    uint64_t ran_ = 0;     // items taken off the queue (run, or dropped after close)
    bool scheduled_ = false;
    bool closed_ = false;
};

}  // namespace kestrane
