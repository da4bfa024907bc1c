/*
 * Worker threads hand functions to the window's thread through a mutex-guarded queue. post queues
 * a function and returns, while call queues one and blocks until it has run or the bridge has
 * closed. Only the first enqueue after a drain posts kDrainMessage, so one message drains a whole
 * burst. close drops pending work and counts it as done, so waiters wake.
 */
#include "winwindow/ui_bridge.h"

namespace kestrane {

// Both callers hold mutex_ while calling this.
void UiBridge::enqueue(std::function<void()> f) {
    queue_.push_back(std::move(f));
    ++queued_;
    if (!scheduled_) {
        scheduled_ = true;
        PostMessageW(window_, kDrainMessage, 0, 0);
    }
}

void UiBridge::post(std::function<void()> f) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    enqueue(std::move(f));
}

bool UiBridge::call(std::function<void()> f) {
    bool ran = false;
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    enqueue([&ran, g = std::move(f)] {
        g();
        ran = true;
    });
    // The ticket is this function's place in the total count; with 5 queued before, the ticket is
    // 6, and the wait ends once ran_ reaches 6, since drain runs in queue order.
    const uint64_t ticket = queued_;
    changed_.wait(lock, [&] { return ran_ >= ticket || closed_; });
    return ran;
}

void UiBridge::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Discarded functions are counted as run so that every waiting ticket is reached.
    ran_ += queue_.size();
    queue_.clear();
    changed_.notify_all();
}

bool UiBridge::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void UiBridge::drain() {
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
        // This runs outside the lock, so the function may itself post without deadlocking.
        f();
        {
            std::lock_guard lock(mutex_);
            ++ran_;
            changed_.notify_all();
        }
    }
}

}  // namespace kestrane
