// Draw tile pieces from a peer, one per record, with time moving on between them.
#include "FuzzInput.h"
#include "QXVellCore/link/DrawTiles.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DrawTiles tiles;
    size_t nacks = 0;
    tiles.nack = [&](uint32_t, const std::vector<int>& missing) { nacks += missing.size(); };
    fuzz::Records records(data, size);
    int64_t now = 1000;
    while (auto record = records.next()) {
        now += record->empty() ? 0 : (*record)[0] % 64;
        (void)tiles.receive(*record, now);
        tiles.tick(now);
    }
    tiles.tick(now + 60'000);
    return 0;
}
