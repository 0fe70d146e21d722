#pragma once
// A small value guarded by its own (non-recursive) mutex.
#include <mutex>
#include <utility>

namespace qxvell {

template <typename T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // Runs body with mutable access to the value; the mutex is released however body ends.
    // body must not touch this holder again.
    template <typename Body>
    decltype(auto) withLock(Body&& body) {
        std::lock_guard<std::mutex> guard(lock_);
        return std::forward<Body>(body)(value_);
    }

    T get() const {
        std::lock_guard<std::mutex> guard(lock_);
        return value_;
    }

    void set(T value) {
        std::lock_guard<std::mutex> guard(lock_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex lock_;
    T value_{};
};

}  // namespace qxvell
