// A peer's Annex B bitstream (the tail of a video message): every unit found lies inside the
// input, is not empty and ends on a non-zero byte; parameter sets are whole units; the decoder's
// sample holds only units that are not left out.
#include <cstdlib>

#include "QXVell/video/AnnexB.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView stream(data, size);
    for (const bool hevc : {false, true}) {
        size_t last = 0;
        for (const auto& unit : AnnexB::units(stream)) {
            if (unit.begin < 3 || unit.begin >= unit.end || unit.end > size || unit.begin < last) std::abort();
            if (stream[unit.end - 1] == 0) std::abort();
            last = unit.end;
        }
        const AnnexB::ParameterSets sets = AnnexB::parameterSets(stream, hevc);
        if (!hevc && sets.vps) std::abort();
        for (const auto* set : {&sets.vps, &sets.sps, &sets.pps}) {
            if (*set && ((*set)->empty() || (*set)->size() > size)) std::abort();
        }
        const Bytes sample = AnnexB::sample(stream, hevc);
        for (const auto& unit : AnnexB::units(sample)) {
            if (AnnexB::leftOut(sample[unit.begin], hevc)) std::abort();
        }
    }
    return 0;
}
