// "lan.json" as it may be found on disk: only well-formed entries are taken.
#include "QXVellCore/connect/LanDirect.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto stored = LanDirect::parseStore(ByteView(data, size));
    if (!stored) return 0;
    for (const auto& [kid, entry] : stored->trusted) {
        if (!LanDirect::isLowerHex(kid, 16)) __builtin_trap();
    }
    for (const auto& [id, entry] : stored->known) {
        if (!LanDirect::isLowerHex(id, 32)) __builtin_trap();
    }
    return 0;
}
