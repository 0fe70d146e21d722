#include "QXVell/video/AnnexB.h"

namespace qxvell::AnnexB {

namespace {

enum : uint8_t { kH264Sps = 7, kH264Pps = 8, kHevcVps = 32, kHevcSps = 33, kHevcPps = 34 };

// Hands [s, j) on without its trailing zeros; nothing when only zeros are left.
void close(ByteView stream, size_t s, size_t j, std::vector<Unit>& out) {
    size_t end = j;
    while (end > s && stream[end - 1] == 0) --end;
    if (end > s) out.push_back({s, end});
}

}  // namespace

std::vector<Unit> units(ByteView stream) {
    std::vector<Unit> out;
    const size_t n = stream.size();
    std::optional<size_t> open;
    size_t j = 0;
    while (j + 3 <= n) {
        if (stream[j + 2] > 1) {
            j += 3;
            continue;
        }
        size_t length = 0;
        if (stream[j] == 0 && stream[j + 1] == 0 && stream[j + 2] == 1) {
            length = 3;
        } else if (j + 4 <= n && stream[j] == 0 && stream[j + 1] == 0 && stream[j + 2] == 0 && stream[j + 3] == 1) {
            length = 4;
        } else {
            j += 1;
            continue;
        }
        if (open) close(stream, *open, j, out);
        open = j + length;
        j = *open;
    }
    if (open && *open < n) close(stream, *open, n, out);
    return out;
}

void keepParameterSet(ByteView stream, Unit unit, bool hevc, ParameterSets& sets) {
    if (unit.begin >= unit.end || unit.end > stream.size()) return;
    const uint8_t header = stream[unit.begin];
    std::optional<Bytes>* slot = nullptr;
    if (hevc) {
        const int type = (header >> 1) & 0x3F;
        if (type == kHevcVps) slot = &sets.vps;
        if (type == kHevcSps) slot = &sets.sps;
        if (type == kHevcPps) slot = &sets.pps;
    } else {
        const int type = header & 0x1F;
        if (type == kH264Sps) slot = &sets.sps;
        if (type == kH264Pps) slot = &sets.pps;
    }
    if (slot && !*slot) *slot = Bytes(stream.begin() + ptrdiff_t(unit.begin), stream.begin() + ptrdiff_t(unit.end));
}

ParameterSets parameterSets(ByteView stream, bool hevc) {
    ParameterSets sets;
    for (const Unit& unit : units(stream)) keepParameterSet(stream, unit, hevc, sets);
    return sets;
}

bool leftOut(uint8_t header, bool hevc) {
    // HEVC: bits 3-6 reading 1000 are exactly the types 32 to 35. H.264: the types 7, 8 and 9.
    if (hevc) return ((header >> 3) & 0x0F) == 0x08;
    return uint8_t((header & 0x1F) - 7) % 32 < 3;
}

Bytes sample(ByteView stream, bool hevc) {
    Bytes out;
    for (const Unit& unit : units(stream)) {
        if (leftOut(stream[unit.begin], hevc)) continue;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), stream.begin() + ptrdiff_t(unit.begin), stream.begin() + ptrdiff_t(unit.end));
    }
    return out;
}

}  // namespace qxvell::AnnexB
