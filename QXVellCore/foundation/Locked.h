#pragma once
// A small value guarded by its own (non-recursive) mutex.
#include <memory>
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

// A shared pointer that some threads replace while others read it. Every read is a snapshot
// that keeps the object alive while it is used: `holder->call()` locks only to copy the pointer,
// and the copy lives until the end of the statement.
template <typename T>
class LockedShared {
public:
    LockedShared() = default;
    LockedShared(const LockedShared&) = delete;
    LockedShared& operator=(const LockedShared&) = delete;

    std::shared_ptr<T> get() const {
        std::lock_guard<std::mutex> guard(lock_);
        return value_;
    }
    // The object given up is released outside the lock: its destructor may take other locks.
    std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
        std::lock_guard<std::mutex> guard(lock_);
        return std::exchange(value_, std::move(value));
    }
    void set(std::shared_ptr<T> value) { exchange(std::move(value)); }
    LockedShared& operator=(std::shared_ptr<T> value) {
        set(std::move(value));
        return *this;
    }

    explicit operator bool() const { return get() != nullptr; }
    std::shared_ptr<T> operator->() const { return get(); }

private:
    mutable std::mutex lock_;
    std::shared_ptr<T> value_;
};

}  // namespace qxvell
