// Reads arbitrary bytes as a draw batch the way a native receiver would: parse, track cell
// versions, decode every lossless payload. Nothing may crash, and what decodes has the size of
// its rectangle.
#include <cstdlib>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/link/DrawReceive.h"
#include "QXVellCore/link/DrawWire.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView input(data, size);
    // The same bytes also as a bare lossless payload for a small rectangle.
    if (size >= 2) {
        const int w = 1 + data[0] % 70, h = 1 + data[1] % 70;
        if (auto rgba = DrawReceive::unfilter(input.subspan(2), w, h))
            if (rgba->size() != size_t(w) * h * 4) std::abort();
        if (auto rgba = DrawReceive::decode(input.subspan(2), w, h))
            if (rgba->size() != size_t(w) * h * 4) std::abort();
    }
    auto batch = DrawReceive::parse(input);
    if (!batch) return 0;
    DrawReceive::Grid grid(batch->width, batch->height);
    for (const auto& op : batch->ops) {
        const int64_t v = grid.unwrap(op.version);
        (void)grid.apply(op.rect.x, op.rect.y, op.rect.w, op.rect.h, v);
        if (op.store > 1023) std::abort();
        if (op.code == DrawWire::copy && op.data.size() == 8)
            (void)grid.checksum(Data::readU16BE(op.data, 0), Data::readU16BE(op.data, 2), op.rect.w, op.rect.h);
        if (op.code == DrawWire::lossless && op.rect.w <= 256 && op.rect.h <= 256) {
            if (auto rgba = DrawReceive::decode(op.data, op.rect.w, op.rect.h))
                if (rgba->size() != size_t(op.rect.w) * op.rect.h * 4) std::abort();
        }
    }
    return 0;
}
