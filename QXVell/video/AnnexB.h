#pragma once
// Annex B access units as the host sends them: NAL units behind 3- or 4-byte start codes, with the
// parameter sets repeated in every key frame. The decoder is made from the parameter sets and then
// fed the frame's other units. Stateless; every range stays inside the input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::AnnexB {

// Whole NAL units, header byte included, without start codes.
struct ParameterSets {
    std::optional<Bytes> vps, sps, pps;
    bool operator==(const ParameterSets&) const = default;
};

// One NAL unit: [begin, end) of the input, never empty.
struct Unit {
    size_t begin = 0, end = 0;
};

// The units in order. Bytes before the first start code are ignored; zero bytes before a start code
// (trailing zeros, the leading zero of a 4-byte code) belong to no unit; a unit of zeros only is
// dropped.
std::vector<Unit> units(ByteView stream);

// The first VPS (HEVC only), SPS and PPS of the stream.
ParameterSets parameterSets(ByteView stream, bool hevc);
// Fills the slot that the unit's type names when it is still empty.
void keepParameterSet(ByteView stream, Unit unit, bool hevc, ParameterSets& sets);

// Parameter sets and access unit delimiters, which the decoder's sample does not carry.
bool leftOut(uint8_t header, bool hevc);

// The units that are not left out, in order, each behind a 4-byte start code; empty when none.
Bytes sample(ByteView stream, bool hevc);

}  // namespace qxvell::AnnexB
