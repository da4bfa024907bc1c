/*
 * Passes functions from other threads to the UI thread in order. enqueue wakes the UI thread only
 * once until drain finds the queue empty; drain counts each finished item in ran_, call waits on
 * that count by ticket, and close drops the rest.
 */
#include "program/ui_queue.h"

namespace kestrane {

uint64_t UiQueue::enqueue(std::function<void()> f) {
    queue_.push_back(std::move(f));
    if (!scheduled_) {
        scheduled_ = true;
        wake_();
    }
    // Tickets start at 1, so ticket n is done once ran_ reaches n.
    return ++queued_;
}

bool UiQueue::post(std::function<void()> f) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    enqueue(std::move(f));
    return true;
}

bool UiQueue::call(std::function<void()> f) {
    bool ran = false;
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    const uint64_t ticket = enqueue([&ran, g = std::move(f)] {
        g();
        ran = true;
    });
    // ran tells an item that ran from one close dropped, since both raise ran_.
    changed_.wait(lock, [&] { return ran_ >= ticket || closed_; });
    return ran;
}

bool UiQueue::waitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || done(); });
    return !closed_ || done();
}

void UiQueue::notify() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

void UiQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ran_ += queue_.size();
    queue_.clear();
    changed_.notify_all();
}

bool UiQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void UiQueue::drain() {
    for (;;) {
        std::function<void()> f;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty() || closed_) {
                scheduled_ = false;
                return;
            }
            f = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs outside the lock, so f may post further items.
        f();
        {
            std::lock_guard lock(mutex_);
            ++ran_;
            changed_.notify_all();
        }
    }
}

}  // namespace kestrane
