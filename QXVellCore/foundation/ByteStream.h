#pragma once
// The reliable byte pipe a session link runs on: a TCP connection, a reliable-UDP connection,
// or a placeholder that is already closed. Links never need to know which.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

class ByteStream {
public:
    virtual ~ByteStream() = default;

    // True when every byte was handed to the transport.
    virtual bool write(ByteView bytes) = 0;
    // Exactly `count` bytes that arrive before the deadline, or none.
    virtual std::optional<Bytes> readExactly(size_t count, int64_t timeoutMs) = 0;
    // Exactly as many bytes as the parts hold together, filled in order, before the deadline;
    // false on a time-out, end of stream, failure or close (the parts then hold anything). A
    // stream that can read straight into the caller's buffers overrides it; this form reads
    // into one buffer and copies.
    virtual bool readExactlyInto(std::span<const MutableByteView> parts, int64_t timeoutMs) {
        size_t total = 0;
        for (const MutableByteView& part : parts) total += part.size();
        const std::optional<Bytes> got = readExactly(total, timeoutMs);
        if (!got || got->size() != total) return false;
        auto from = got->begin();
        for (const MutableByteView& part : parts) {
            std::copy(from, from + ptrdiff_t(part.size()), part.begin());
            from += ptrdiff_t(part.size());
        }
        return true;
    }
    // What arrives within the time-out, at most `maxCount`: empty when nothing arrived, none when
    // the stream has ended, failed or been closed.
    virtual std::optional<Bytes> readSome(size_t maxCount, int64_t timeoutMs) = 0;
    // Blocked readers return soon after; calling it again does nothing more.
    virtual void close() = 0;
    // True once close was called (some transports also report their own failure here).
    virtual bool isClosed() const = 0;
    // True when this end is closed, the stream failed or the other end hung up (what it sent
    // before may still wait to be read). Looks without waiting or taking anything; a stream that
    // cannot tell says false.
    virtual bool peerClosed() const { return false; }
};

}  // namespace qxvell
