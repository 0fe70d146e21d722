#pragma once
// XOR parity over a group of fragment pieces: one parity piece per group lets the receiver
// rebuild any single missing piece of that group.
#include <optional>
#include <span>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::DgramFec {

// Two bytes holding the XOR of the piece lengths, then the XOR of the pieces, each padded with
// zeros to the longest. The parity of no pieces is 0x00 0x00.
Bytes parity(std::span<const ByteView> pieces);

// The one missing piece of a group from its parity and every other piece of the group; none
// when the parity cannot give a piece (a zero length, or parity bytes shorter than the length).
std::optional<Bytes> rebuild(ByteView parity, std::span<const ByteView> present);

}  // namespace qxvell::DgramFec
