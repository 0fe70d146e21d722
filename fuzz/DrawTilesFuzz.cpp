// Feeds arbitrary pieces to the tile reassembler with a moving clock: the input is cut into
// pieces by a length byte before each. Nothing may crash, a returned message counts as finished,
// and the give-up timer leaves nothing pending.
#include <cstdlib>

#include "QXVellCore/link/DrawTiles.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DrawTiles tiles;
    tiles.nack = [](uint32_t, const std::vector<int>&) {};
    int64_t now = 0;
    size_t at = 0;
    while (at < size) {
        const size_t length = size_t(data[at]) * 5;  // lengths up to 1275, past the largest piece
        at++;
        const size_t take = std::min(length, size - at);
        now += data[at - 1] % 16;
        if (auto m = tiles.receive(ByteView(data + at, take), now)) {
            if (!tiles.seen(m->id)) std::abort();
        }
        if (data[at - 1] % 4 == 0) tiles.tick(now);
        at += take;
    }
    tiles.tick(now + 1000);
    if (!tiles.pending().empty()) std::abort();
    return 0;
}
