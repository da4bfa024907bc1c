#include "window/ui_bridge.h"

#include <QMetaObject>

namespace kestrane {

UiBridge::UiBridge(QObject* parent) : QObject(parent) {}

bool UiBridge::post(std::function<void()> f) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(f));
    ++queued_;
    if (!scheduled_) {
        scheduled_ = true;
        QMetaObject::invokeMethod(this, &UiBridge::drain, Qt::QueuedConnection);
    }
    return true;
}

bool UiBridge::call(std::function<void()> f) {
    bool ran = false;
    uint64_t ticket = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        queue_.push_back([&ran, g = std::move(f)] {
            g();
            ran = true;
        });
        ticket = ++queued_;
        if (!scheduled_) {
            scheduled_ = true;
            QMetaObject::invokeMethod(this, &UiBridge::drain, Qt::QueuedConnection);
        }
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ran_ >= ticket || closed_; });
    return ran;
}

bool UiBridge::waitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || done(); });
    return !closed_ || done();
}

void UiBridge::notify() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

void UiBridge::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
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
        f();
        {
            std::lock_guard lock(mutex_);
            ++ran_;
            changed_.notify_all();
        }
    }
}

}  // namespace kestrane
