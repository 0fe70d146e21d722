#pragma once
// A byte stream over memory for fuzzing: reads come from a fixed buffer and then end; writes
// are collected.
#include <algorithm>
#include <mutex>

#include "QXVellCore/foundation/ByteStream.h"

namespace qxvell::fuzz {

class BufferStream : public ByteStream {
public:
    explicit BufferStream(Bytes input = {}) : input_(std::move(input)) {}

    void append(ByteView bytes) {
        std::lock_guard<std::mutex> l(mu_);
        input_.insert(input_.end(), bytes.begin(), bytes.end());
    }
    Bytes takeWritten() {
        std::lock_guard<std::mutex> l(mu_);
        Bytes out;
        out.swap(written_);
        return out;
    }

    bool write(ByteView bytes) override {
        std::lock_guard<std::mutex> l(mu_);
        if (closed_) return false;
        written_.insert(written_.end(), bytes.begin(), bytes.end());
        return true;
    }
    std::optional<Bytes> readExactly(size_t count, int64_t) override {
        std::lock_guard<std::mutex> l(mu_);
        if (closed_ || input_.size() - pos_ < count) return std::nullopt;
        Bytes out(input_.begin() + pos_, input_.begin() + pos_ + count);
        pos_ += count;
        return out;
    }
    std::optional<Bytes> readSome(size_t maxCount, int64_t) override {
        std::lock_guard<std::mutex> l(mu_);
        if (closed_ || pos_ == input_.size()) return std::nullopt;
        const size_t n = std::min(maxCount, input_.size() - pos_);
        Bytes out(input_.begin() + pos_, input_.begin() + pos_ + n);
        pos_ += n;
        return out;
    }
    void close() override {
        std::lock_guard<std::mutex> l(mu_);
        closed_ = true;
    }
    bool isClosed() const override {
        std::lock_guard<std::mutex> l(mu_);
        return closed_;
    }

private:
    mutable std::mutex mu_;
    Bytes input_;
    size_t pos_ = 0;
    Bytes written_;
    bool closed_ = false;
};

}  // namespace qxvell::fuzz
