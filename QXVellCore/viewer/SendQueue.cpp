#include "QXVellCore/viewer/SendQueue.h"

#include <chrono>

namespace qxvell {

bool SendQueue::push(Bytes item) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return true;
}

std::optional<Bytes> SendQueue::pop(int64_t timeoutMs) {
    std::unique_lock<std::mutex> guard(lock_);
    const auto due = [this] { return closed_ || !items_.empty(); };
    if (timeoutMs < 0) {
        ready_.wait(guard, due);
    } else if (!ready_.wait_for(guard, std::chrono::milliseconds(timeoutMs), due)) {
        return std::nullopt;
    }
    if (items_.empty()) return std::nullopt;
    Bytes item = std::move(items_.front());
    items_.pop_front();
    return item;
}

std::optional<Bytes> SendQueue::tryPop() {
    std::lock_guard<std::mutex> guard(lock_);
    if (items_.empty()) return std::nullopt;
    Bytes item = std::move(items_.front());
    items_.pop_front();
    return item;
}

size_t SendQueue::count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return items_.size();
}

void SendQueue::close() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        closed_ = true;
    }
    ready_.notify_all();
}

int SendQueue::collapseClass(ByteView m) {
    if (m.size() == 13 && m[0] == 32) {
        switch (m[1]) {
            case 2: return 1;
            case 3: return 3;
            case 11: return 10 + (m[2] & 3);
            default: return 0;
        }
    }
    if (m.size() == 5) {
        switch (m[0]) {
            case 21: return 2;
            case 121: return 4;
            case 129: return 5;
            default: return 0;
        }
    }
    return 0;
}

bool SendQueue::isClosed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return closed_;
}

}  // namespace qxvell
