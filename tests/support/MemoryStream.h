#pragma once
// An in-memory ByteStream pair for deterministic tests of code that runs over a stream: what one
// end writes, the other reads. Each end records its writes and the time-outs its reads were
// given.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "QXVellCore/foundation/ByteStream.h"

namespace qxvell::test {

class MemoryStream final : public ByteStream {
public:
    // Two connected ends.
    static std::pair<std::shared_ptr<MemoryStream>, std::shared_ptr<MemoryStream>> pair();

    // False when either end is closed.
    bool write(ByteView bytes) override;
    // Waits for the bytes until the deadline; none on time-out, on close of this end, or when
    // the other end is closed and fewer than `count` bytes are left.
    std::optional<Bytes> readExactly(size_t count, int64_t timeoutMs) override;
    std::optional<Bytes> readSome(size_t maxCount, int64_t timeoutMs) override;
    void close() override;
    bool isClosed() const override;
    bool peerClosed() const override;

    // Every write call of this end, in order.
    std::vector<Bytes> writes() const;
    // Time-outs given to this end's reads, in order.
    std::vector<int64_t> readTimeouts() const;
    size_t buffered() const;

private:
    struct Shared;
    MemoryStream(std::shared_ptr<Shared> shared, int side) : shared_(std::move(shared)), side_(side) {}
    std::shared_ptr<Shared> shared_;
    const int side_;
};

}  // namespace qxvell::test
