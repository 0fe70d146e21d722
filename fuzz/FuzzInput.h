#pragma once
// Splits one fuzz input into a sequence of records, each led by a two-byte big-endian length,
// so a single input can drive a stateful reader through many calls.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::fuzz {

class Records {
public:
    Records(const uint8_t* data, size_t size) : rest_(data, size) {}

    std::optional<ByteView> next() {
        if (rest_.size() < 2) return std::nullopt;
        size_t n = (size_t(rest_[0]) << 8) | rest_[1];
        rest_ = rest_.subspan(2);
        if (n > rest_.size()) n = rest_.size();
        ByteView record = rest_.first(n);
        rest_ = rest_.subspan(n);
        return record;
    }

private:
    ByteView rest_;
};

}  // namespace qxvell::fuzz
