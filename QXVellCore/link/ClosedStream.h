#pragma once
// A byte stream that is closed from the start: the stream under a placeholder link.
#include "QXVellCore/foundation/ByteStream.h"

namespace qxvell {

class ClosedStream final : public ByteStream {
public:
    bool write(ByteView) override { return false; }
    std::optional<Bytes> readExactly(size_t, int64_t) override { return std::nullopt; }
    std::optional<Bytes> readSome(size_t, int64_t) override { return std::nullopt; }
    void close() override {}
    bool isClosed() const override { return true; }
};

}  // namespace qxvell
