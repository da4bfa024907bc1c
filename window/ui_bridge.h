// Carries control changes from download threads to the UI thread, in order.
#pragma once

#include <QObject>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace kestrane {

class UiBridge : public QObject {
    Q_OBJECT
public:
    explicit UiBridge(QObject* parent = nullptr);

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
    // From now on nothing queued runs and every waiting caller returns. UI thread only.
    void close();
    bool closed() const;

private:
    void drain();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    uint64_t queued_ = 0;  // items ever queued
    uint64_t ran_ = 0;     // items taken off the queue (run, or dropped after close)
    bool scheduled_ = false;
    bool closed_ = false;
};

}  // namespace kestrane
