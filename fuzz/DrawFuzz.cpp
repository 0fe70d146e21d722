// Draw batches and draw control messages from a peer: parsed, decoded and applied to the cell
// grid the way the reference reader does.
#include "QXVellCore/link/DrawReceive.h"
#include "QXVellCore/link/DrawWire.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteView input(data, size);
    if (size > 0) (void)DrawWire::isValid(data[0], input.subspan(1));
    auto batch = DrawReceive::parse(input);
    if (!batch) return 0;
    DrawReceive::Grid grid(batch->width, batch->height);
    for (const auto& op : batch->ops) {
        const auto& r = op.rect;
        (void)grid.checksum(r.x, r.y, r.w, r.h);
        (void)grid.apply(r.x, r.y, r.w, r.h, grid.unwrap(op.version));
        if (op.code == DrawWire::lossless && int64_t(r.w) * r.h <= 64 * 64 * 4) {
            (void)DrawReceive::decode(op.data, r.w, r.h);
        }
    }
    return 0;
}
