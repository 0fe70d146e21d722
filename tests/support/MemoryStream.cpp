#include "MemoryStream.h"

#include <chrono>

namespace qxvell::test {

namespace {

// Bytes waiting for one end's reader: a buffer consumed from the front.
struct Inbound {
    Bytes bytes;
    size_t start = 0;

    size_t size() const { return bytes.size() - start; }
    bool empty() const { return size() == 0; }
    void append(ByteView more) { bytes.insert(bytes.end(), more.begin(), more.end()); }
    Bytes take(size_t n) {
        Bytes out(bytes.begin() + ptrdiff_t(start), bytes.begin() + ptrdiff_t(start + n));
        start += n;
        if (start == bytes.size()) {
            bytes.clear();
            start = 0;
        } else if (start > (1u << 20) && start > bytes.size() / 2) {
            bytes.erase(bytes.begin(), bytes.begin() + ptrdiff_t(start));
            start = 0;
        }
        return out;
    }
};

}  // namespace

// Both ends share one lock: inbound bytes, closed flags and records of each side.
struct MemoryStream::Shared {
    mutable std::mutex lock;
    std::condition_variable changed;
    Inbound inbound[2];
    bool closed[2] = {false, false};
    std::vector<Bytes> writes[2];
    std::vector<int64_t> readTimeouts[2];
};

std::pair<std::shared_ptr<MemoryStream>, std::shared_ptr<MemoryStream>> MemoryStream::pair() {
    auto shared = std::make_shared<Shared>();
    return {std::shared_ptr<MemoryStream>(new MemoryStream(shared, 0)),
            std::shared_ptr<MemoryStream>(new MemoryStream(shared, 1))};
}

bool MemoryStream::write(ByteView bytes) {
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->writes[side_].emplace_back(bytes.begin(), bytes.end());
    if (shared_->closed[0] || shared_->closed[1]) return false;
    shared_->inbound[1 - side_].append(bytes);
    shared_->changed.notify_all();
    return true;
}

std::optional<Bytes> MemoryStream::readExactly(size_t count, int64_t timeoutMs) {
    std::unique_lock<std::mutex> guard(shared_->lock);
    shared_->readTimeouts[side_].push_back(timeoutMs);
    auto& in = shared_->inbound[side_];
    const bool ready = shared_->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        return shared_->closed[side_] || in.size() >= count || shared_->closed[1 - side_];
    });
    if (!ready || shared_->closed[side_] || in.size() < count) return std::nullopt;
    return in.take(count);
}

std::optional<Bytes> MemoryStream::readSome(size_t maxCount, int64_t timeoutMs) {
    std::unique_lock<std::mutex> guard(shared_->lock);
    shared_->readTimeouts[side_].push_back(timeoutMs);
    auto& in = shared_->inbound[side_];
    shared_->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        return shared_->closed[side_] || !in.empty() || shared_->closed[1 - side_];
    });
    if (shared_->closed[side_] || (in.empty() && shared_->closed[1 - side_])) return std::nullopt;
    const size_t n = std::min(maxCount, in.size());
    return in.take(n);
}

void MemoryStream::close() {
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->closed[side_] = true;
    shared_->changed.notify_all();
}

bool MemoryStream::isClosed() const {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->closed[side_];
}

bool MemoryStream::peerClosed() const {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->closed[side_] || shared_->closed[1 - side_];
}

std::vector<Bytes> MemoryStream::writes() const {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->writes[side_];
}

std::vector<int64_t> MemoryStream::readTimeouts() const {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->readTimeouts[side_];
}

size_t MemoryStream::buffered() const {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->inbound[side_].size();
}

}  // namespace qxvell::test
